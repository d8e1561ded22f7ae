// SHA-256 digests (OpenSSL EVP underneath).
//
// Sha256 hashes a stream of bytes fed in pieces; sha256_hex hashes one buffer;
// sha256_file hashes a file of any size while holding only one chunk of it.
// Errors: the OpenSSL calls fail only when memory runs out; that is reported as
// std::runtime_error. Threads: one Sha256 object per thread; the free functions
// are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kelmarin {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed so far. The object cannot be fed afterwards.
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal text of `bytes`.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);
std::string to_hex(const Sha256Digest& digest);

// Lower-case hexadecimal SHA-256 digest of `bytes` (64 characters).
std::string sha256_hex(std::string_view bytes);

// How much of a file sha256_file reads at a time: archives run to hundreds of
// megabytes and are never held in memory whole.
inline constexpr std::size_t SHA256_FILE_CHUNK_BYTES = 1024 * 1024;

// Lower-case hexadecimal SHA-256 digest of the file at `path`, read in chunks of
// SHA256_FILE_CHUNK_BYTES. Throws std::runtime_error naming the file when it
// cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace kelmarin
