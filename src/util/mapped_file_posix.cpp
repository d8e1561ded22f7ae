#include "util/mapped_file.h"

#include <limits>

#include <sys/mman.h>
#include <sys/types.h>

namespace kelmarin {

std::unique_ptr<MappedFile> MappedFile::map(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || length > std::numeric_limits<std::size_t>::max() ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(length);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, ::fileno(file), static_cast<off_t>(offset));
  if (data == MAP_FAILED) return nullptr;
  ::madvise(data, size, MADV_SEQUENTIAL);
  return std::unique_ptr<MappedFile>(new MappedFile(data, size));
}

MappedFile::~MappedFile() { ::munmap(data_, size_); }

}  // namespace kelmarin
