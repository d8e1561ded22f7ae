// Read-only memory maps of a window of an open file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace kelmarin {

class MappedFile {
 public:
  // Maps `length` bytes of `file` from `offset`, read-only, for reading front to
  // back. `offset` must be a multiple of 1 MiB (which every platform's mapping
  // granularity divides). Returns null when the window cannot be mapped (a
  // length of 0, a special file, a platform without mappings, no address
  // space): the caller then reads the file as usual. Only touched pages are
  // brought in. The file must not shrink while mapped: touching a page past
  // its new end raises SIGBUS on POSIX systems.
  static std::unique_ptr<MappedFile> map(std::FILE* file, std::uint64_t offset, std::uint64_t length);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

}  // namespace kelmarin
