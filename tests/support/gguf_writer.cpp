#include "support/gguf_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kelmarin::testing {

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string gguf_string(const std::string& s) { return le64(s.size()) + s; }

namespace {
template <class T>
std::string raw_bytes(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));  // the test hosts are little-endian
  return s;
}
}  // namespace

GgufWriter& GgufWriter::raw(const std::string& key, std::uint32_t type, const std::string& value_bytes) {
  entries_ += gguf_string(key) + le32(type) + value_bytes;
  ++added_;
  return *this;
}

GgufWriter& GgufWriter::u32(const std::string& k, std::uint32_t v) { return raw(k, kU32, le32(v)); }
GgufWriter& GgufWriter::i32(const std::string& k, std::int32_t v) { return raw(k, kI32, raw_bytes(v)); }
GgufWriter& GgufWriter::u64(const std::string& k, std::uint64_t v) { return raw(k, kU64, le64(v)); }
GgufWriter& GgufWriter::i64(const std::string& k, std::int64_t v) { return raw(k, kI64, raw_bytes(v)); }
GgufWriter& GgufWriter::f32(const std::string& k, float v) { return raw(k, kF32, raw_bytes(v)); }
GgufWriter& GgufWriter::f64(const std::string& k, double v) { return raw(k, kF64, raw_bytes(v)); }
GgufWriter& GgufWriter::boolean(const std::string& k, bool v) { return raw(k, kBool, std::string(1, v ? 1 : 0)); }
GgufWriter& GgufWriter::str(const std::string& k, const std::string& v) { return raw(k, kString, gguf_string(v)); }

GgufWriter& GgufWriter::u32_array(const std::string& k, const std::vector<std::uint32_t>& v) {
  std::string b = le32(kU32) + le64(v.size());
  for (auto x : v) b += le32(x);
  return raw(k, kArray, b);
}

GgufWriter& GgufWriter::i32_array(const std::string& k, const std::vector<std::int32_t>& v) {
  std::string b = le32(kI32) + le64(v.size());
  for (auto x : v) b += raw_bytes(x);
  return raw(k, kArray, b);
}

GgufWriter& GgufWriter::f32_array(const std::string& k, const std::vector<float>& v) {
  std::string b = le32(kF32) + le64(v.size());
  for (auto x : v) b += raw_bytes(x);
  return raw(k, kArray, b);
}

GgufWriter& GgufWriter::str_array(const std::string& k, const std::vector<std::string>& v) {
  std::string b = le32(kString) + le64(v.size());
  for (const auto& x : v) b += gguf_string(x);
  return raw(k, kArray, b);
}

GgufWriter GgufWriter::llama(const std::string& name, std::uint32_t layers, std::uint32_t head_kv,
                             std::uint32_t ctx_train) {
  GgufWriter w;
  w.str("general.architecture", "llama")
      .str("general.name", name)
      .u32("general.file_type", 15)
      .u32("llama.block_count", layers)
      .u32("llama.context_length", ctx_train)
      .u32("llama.embedding_length", 4096)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", head_kv);
  return w;
}

GgufWriter& GgufWriter::tensor(const std::string& name, const std::vector<std::uint64_t>& dims, std::uint32_t type,
                               std::uint64_t offset) {
  infos_ += gguf_string(name) + le32(static_cast<std::uint32_t>(dims.size()));
  for (auto d : dims) infos_ += le64(d);
  infos_ += le32(type) + le64(offset);
  ++infos_added_;
  return *this;
}

std::string GgufWriter::bytes() const {
  std::string b = std::string("GGUF") + le32(version_) + le64(tensors_.value_or(infos_added_)) +
                  le64(count_.value_or(added_)) + entries_ + infos_;
  if (infos_added_ > 0) b.resize((b.size() + 31) / 32 * 32, '\0');
  return b;
}

void GgufWriter::write(const std::filesystem::path& path, std::optional<std::uint64_t> size_bytes) const {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string b = bytes();
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  const std::uint64_t size = size_bytes.value_or(full_size());
  if (size > std::filesystem::file_size(path)) {
    std::filesystem::resize_file(path, size);  // sparse on Linux file systems
  }
}

}  // namespace kelmarin::testing
