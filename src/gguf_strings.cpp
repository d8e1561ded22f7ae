#include "gguf_strings.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace kelmarin {
namespace {

// Parts walked side by side: enough to hide a load's latency behind the
// others' on common cores, few enough to stay in registers.
constexpr std::size_t PARTS = 4;  // the loop in registers below is written for four

// A guessed first string: a place from which this many strings in a row have
// lengths up to GUESS_MAX_LENGTH and lie whole in the range. Inside a run of
// tokenizer strings a place in the middle of a string or of a length rarely
// passes; one that does only costs the walk of its part again.
constexpr int GUESS_STRINGS = 8;
constexpr std::uint64_t GUESS_MAX_LENGTH = 1024;
// How far a part's start is searched for before the part is left to the walk
// of the part before it.
constexpr std::size_t GUESS_SEARCH_BYTES = 2048;

// Places a part's walk keeps from its start on, where the walk coming from
// before it can meet it.
constexpr std::size_t MEET_WINDOW = 16;

// A long range is walked in windows of this many times the split size.
constexpr std::size_t WINDOW_SPLITS = 4;

// Strings are assumed about this long when judging whether a run is long
// enough to split.
constexpr std::size_t TYPICAL_STRING_BYTES = 16;

std::uint64_t length_at(const char* p) {
  std::uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  }
  return v;
}

// One string after another from `p`, while `p` is before `stop`, the next
// string lies whole before `limit`, and fewer than `count` have been walked.
StringWalk walk_chain(const char* p, const char* limit, const char* stop, std::uint64_t count) {
  std::uint64_t n = 0;
  while (n < count && p < stop && limit - p >= 8) {
    const std::uint64_t len = length_at(p);
    if (len > static_cast<std::uint64_t>(limit - p) - 8) break;
    p += 8 + len;
    ++n;
  }
  return {p, n};
}

// The first place in [from, last) that looks like the start of a string, or
// null.
const char* guess_first(const char* from, const char* last, const char* limit) {
  for (const char* q = from; q < last; ++q) {
    const char* r = q;
    int strings = 0;
    while (strings < GUESS_STRINGS && limit - r >= 8) {
      const std::uint64_t len = length_at(r);
      if (len > GUESS_MAX_LENGTH || len > static_cast<std::uint64_t>(limit - r) - 8) break;
      r += 8 + len;
      ++strings;
    }
    if (strings == GUESS_STRINGS) return q;
  }
  return nullptr;
}

struct Part {
  const char* start = nullptr;
  const char* stop = nullptr;  // the next part's start, or the limit
  const char* at = nullptr;
  std::uint64_t strings = 0;
  bool walking = false;
  std::array<const char*, MEET_WINDOW> seen{};  // seen[k]: the place after k strings
};

// One string of a part's walk. The walk ends on the first place at or past
// its stop, or where the next string does not lie whole before the limit.
inline void step(Part& w, const char* limit) {
  if (!w.walking) return;
  if (w.strings < MEET_WINDOW) w.seen[w.strings] = w.at;
  if (w.at >= w.stop || limit - w.at < 8) {
    w.walking = false;
    return;
  }
  const std::uint64_t len = length_at(w.at);
  if (len > static_cast<std::uint64_t>(limit - w.at) - 8) {
    w.walking = false;
    return;
  }
  w.at += 8 + len;
  ++w.strings;
}

// One window of a split walk: strings from `begin` whose walk starts before
// `window_end`, lying whole before `limit`, at most `count`.
StringWalk walk_window(const char* begin, const char* window_end, const char* limit, std::uint64_t count) {
  // Cut the window in equal parts and find where each part's strings seem to
  // begin; a part whose start is not found belongs to the one before it.
  const std::size_t quarter = static_cast<std::size_t>(window_end - begin) / PARTS;
  std::array<Part, PARTS> parts;
  std::size_t used = 0;
  parts[used++].start = begin;
  for (std::size_t i = 1; i < PARTS; ++i) {
    const char* from = begin + i * quarter;
    const char* last = from + std::min(quarter, GUESS_SEARCH_BYTES);
    if (const char* g = guess_first(from, last, limit)) parts[used++].start = g;
  }
  for (std::size_t i = 0; i < used; ++i) {
    Part& w = parts[i];
    w.stop = i + 1 < used ? parts[i + 1].start : window_end;
    w.at = w.start;
    w.walking = true;
  }

  // All parts' walks side by side: independent chains of loads. The first
  // strings of each are kept for the meeting below; then, while every part
  // still walks, a loop with the parts in registers; then each to its end.
  const auto any_walking = [&] {
    return std::any_of(parts.begin(), parts.end(), [](const Part& w) { return w.walking; });
  };
  for (std::size_t k = 0; k < MEET_WINDOW && any_walking(); ++k) {
    for (Part& w : parts) step(w, limit);
  }
  if (used == PARTS && std::all_of(parts.begin(), parts.end(), [](const Part& w) { return w.walking; }) &&
      limit - window_end >= 8) {
    // Every stop is at least 8 bytes before the limit, so a part before its
    // stop always has a length to read.
    const char* const last_length = limit - 8;
    const char *p0 = parts[0].at, *p1 = parts[1].at, *p2 = parts[2].at, *p3 = parts[3].at;
    const char *s0 = parts[0].stop, *s1 = parts[1].stop, *s2 = parts[2].stop, *s3 = parts[3].stop;
    const auto room = [last_length](const char* p) { return static_cast<std::uint64_t>(last_length - p); };
    std::uint64_t strings = 0;
    while (p0 < s0 && p1 < s1 && p2 < s2 && p3 < s3) {
      const std::uint64_t l0 = length_at(p0), l1 = length_at(p1), l2 = length_at(p2), l3 = length_at(p3);
      if (l0 > room(p0) || l1 > room(p1) || l2 > room(p2) || l3 > room(p3)) break;
      p0 += 8 + l0;
      p1 += 8 + l1;
      p2 += 8 + l2;
      p3 += 8 + l3;
      ++strings;
    }
    parts[0].at = p0;
    parts[1].at = p1;
    parts[2].at = p2;
    parts[3].at = p3;
    for (Part& w : parts) w.strings += strings;
  }
  while (any_walking()) {
    for (Part& w : parts) step(w, limit);
  }

  // Follow the real chain from the start through the parts. Where it lands on
  // a place a part's walk went through, that walk from there on is the real
  // chain's; otherwise the part is walked again from where the chain entered.
  const char* pos = begin;
  std::uint64_t walked = 0;
  for (std::size_t i = 0; i < used && walked < count; ++i) {
    const Part& w = parts[i];
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(w.strings + 1, MEET_WINDOW));
    const auto seen_end = w.seen.begin() + static_cast<std::ptrdiff_t>(kept);
    const auto met = std::lower_bound(w.seen.begin(), seen_end, pos);
    const std::uint64_t left = count - walked;
    const bool meets = met != seen_end && *met == pos;
    // The strings of the part's walk from the meeting place on.
    const std::uint64_t onward = meets ? w.strings - static_cast<std::uint64_t>(met - w.seen.begin()) : 0;
    if (meets && onward <= left) {
      walked += onward;
      pos = w.at;
    } else {
      const StringWalk again = walk_chain(pos, limit, w.stop, left);
      walked += again.strings;
      pos = again.end;
    }
    if (pos < w.stop) break;  // the chain ended inside this part
  }
  return {pos, walked};
}

}  // namespace

StringWalk walk_strings(const char* begin, const char* limit, std::uint64_t count, std::size_t split_bytes) {
  if (count < split_bytes / TYPICAL_STRING_BYTES) return walk_chain(begin, limit, limit, count);
  // Window by window, so that a run ending early in a long range wastes at
  // most one window's walks past its end.
  const std::size_t window = std::max(split_bytes * WINDOW_SPLITS, PARTS);
  StringWalk done{begin, 0};
  while (done.strings < count) {
    const std::size_t left_bytes = static_cast<std::size_t>(limit - done.end);
    if (left_bytes < split_bytes || left_bytes < PARTS) {
      const StringWalk tail = walk_chain(done.end, limit, limit, count - done.strings);
      return {tail.end, done.strings + tail.strings};
    }
    const char* window_end = done.end + std::min(window, left_bytes);
    const StringWalk part = walk_window(done.end, window_end, limit, count - done.strings);
    done = {part.end, done.strings + part.strings};
    if (part.end < window_end) break;  // the run ended, or a string does not lie whole
  }
  return done;
}

}  // namespace kelmarin
