// Builds GGUF files for tests: a header, metadata entries of any value type,
// and optional sparse padding, so a "4.92 GB" model costs nothing on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelmarin::testing {

enum GgufType : std::uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Little-endian encoders for hand-made values.
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);
std::string gguf_string(const std::string& s);  // length + bytes

class GgufWriter {
 public:
  GgufWriter& version(std::uint32_t v) { version_ = v; return *this; }
  GgufWriter& tensor_count(std::uint64_t n) { tensors_ = n; return *this; }
  // Overrides the metadata count written in the header (default: entries added).
  GgufWriter& entry_count(std::uint64_t n) { count_ = n; return *this; }

  GgufWriter& u32(const std::string& key, std::uint32_t v);
  GgufWriter& i32(const std::string& key, std::int32_t v);
  GgufWriter& u64(const std::string& key, std::uint64_t v);
  GgufWriter& i64(const std::string& key, std::int64_t v);
  GgufWriter& f32(const std::string& key, float v);
  GgufWriter& f64(const std::string& key, double v);
  GgufWriter& boolean(const std::string& key, bool v);
  GgufWriter& str(const std::string& key, const std::string& v);
  GgufWriter& u32_array(const std::string& key, const std::vector<std::uint32_t>& v);
  GgufWriter& i32_array(const std::string& key, const std::vector<std::int32_t>& v);
  GgufWriter& f32_array(const std::string& key, const std::vector<float>& v);
  GgufWriter& str_array(const std::string& key, const std::vector<std::string>& v);
  // A tensor info: its dimensions, ggml type code (0 f32, 1 f16, 8 q8_0, ...)
  // and offset from the data start. The header's tensor count follows these
  // unless tensor_count() set it.
  GgufWriter& tensor(const std::string& name, const std::vector<std::uint64_t>& dims, std::uint32_t type,
                     std::uint64_t offset);
  // Bytes of tensor data the infos claim, counted from the data start; set by
  // the caller because the writer knows no type sizes.
  GgufWriter& data_bytes(std::uint64_t n) { data_ = n; return *this; }

  // Any entry: the key, the type code, and the value's bytes as they stand.
  GgufWriter& raw(const std::string& key, std::uint32_t type, const std::string& value_bytes);

  // A plain llama-style model: architecture, name, block count, heads, context.
  static GgufWriter llama(const std::string& name, std::uint32_t layers = 32,
                          std::uint32_t head_kv = 8, std::uint32_t ctx_train = 131072);

  // Header, metadata and tensor infos, padded to the 32-byte data start when
  // there are tensor infos.
  std::string bytes() const;
  // bytes() and the tensor data after it.
  std::uint64_t full_size() const { return bytes().size() + data_; }

  // Writes the file; it is extended with a hole (no disk blocks used) to
  // `size_bytes` when given and larger, else to full_size().
  void write(const std::filesystem::path& path, std::optional<std::uint64_t> size_bytes = std::nullopt) const;

 private:
  std::uint32_t version_ = 3;
  std::optional<std::uint64_t> tensors_;
  std::optional<std::uint64_t> count_;
  std::uint64_t infos_added_ = 0;
  std::string infos_;
  std::uint64_t data_ = 0;
  std::uint64_t added_ = 0;
  std::string entries_;
};

}  // namespace kelmarin::testing
