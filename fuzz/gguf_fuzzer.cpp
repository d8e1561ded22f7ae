// Feeds arbitrary bytes to the GGUF reader. Any outcome other than a record or
// a std::runtime_error (a crash, a sanitizer report, another exception such as
// std::bad_alloc from a count taken on trust) is a fault.
#include "gguf.h"
#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const kelmarin::ModelMeta meta = kelmarin::parse_meta(bytes, "fuzz.gguf");
    // What a successful read promises, whatever the input.
    if (meta.size_bytes != static_cast<std::int64_t>(size)) std::abort();
    if (meta.is_moe != (meta.n_experts > 1)) std::abort();
    if (meta.head_dim && *meta.head_dim == 0) std::abort();
    if (kelmarin::dump_json(kelmarin::to_json(meta), 2).empty()) std::abort();
  } catch (const std::runtime_error&) {
    // A rejected input; the message is the user's.
  }
  return 0;
}
