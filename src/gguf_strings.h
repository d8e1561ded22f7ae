// Walking runs of GGUF strings: each one an 8-byte little-endian length and
// then that many bytes. A tokenizer's vocabulary and merges are hundreds of
// thousands of such strings, and finding where the run ends means visiting
// every one: the bulk of reading a model's metadata.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelmarin {

// Below this many bytes a walk follows one chain; the split's set-up would
// cost more than it saves.
inline constexpr std::size_t STRING_WALK_SPLIT_BYTES = 16 * 1024;

struct StringWalk {
  const char* end;        // just after the last string walked
  std::uint64_t strings;  // how many were walked
};

// Walks strings from `begin` while they lie whole in [begin, limit), at most
// `count` of them. The answer is the one a walk of one string after another
// gives, whatever the bytes.
//
// Each string's length gives the next one's place, so a plain walk is one long
// chain of dependent loads and runs at the latency of a load per string. From
// `split_bytes` on, the range is cut into parts; a part's first string is
// guessed from the bytes, the parts are walked side by side, and a part counts
// only once the walk before it has landed on a place the part's own walk went
// through. A part whose guess never meets the real chain is walked again from
// where the real chain entered it.
StringWalk walk_strings(const char* begin, const char* limit, std::uint64_t count,
                        std::size_t split_bytes = STRING_WALK_SPLIT_BYTES);

}  // namespace kelmarin
