#include "util/sha256.h"
#include "util/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kelmarin {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(to_hex(pieces.finish()), sha256_hex("abc"));
}

std::filesystem::path write_temp(const std::string& bytes) {
  auto path = make_temp_file("kelmarin-sha-", ".bin");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Files that end inside, exactly at and just past a chunk boundary, so a digest
// that drops or repeats the tail of the last read shows up.
TEST(Sha256Test, FileDigestAcrossChunkBoundaries) {
  const std::string million_a(1'000'000, 'a');
  auto p = write_temp(million_a);
  EXPECT_EQ(sha256_file(p), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  std::filesystem::remove(p);
  for (std::size_t size : {SHA256_FILE_CHUNK_BYTES, 2 * SHA256_FILE_CHUNK_BYTES + 5}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    auto path = write_temp(bytes);
    EXPECT_EQ(sha256_file(path), sha256_hex(bytes)) << size;
    std::filesystem::remove(path);
  }
}

TEST(Sha256Test, MissingFileNamesIt) {
  try {
    sha256_file("/nonexistent/kelmarin-archive.zip");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/kelmarin-archive.zip"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelmarin
