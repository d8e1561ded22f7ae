#include "util/mapped_file.h"

#include <windows.h>

#include <io.h>
#include <limits>

namespace kelmarin {

std::unique_ptr<MappedFile> MappedFile::map(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || length > std::numeric_limits<SIZE_T>::max()) return nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return nullptr;
  void* data = MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                             static_cast<DWORD>(offset & 0xFFFFFFFFu), static_cast<SIZE_T>(length));
  CloseHandle(mapping);  // the view keeps the mapping alive
  if (!data) return nullptr;
  return std::unique_ptr<MappedFile>(new MappedFile(data, static_cast<std::size_t>(length)));
}

MappedFile::~MappedFile() { UnmapViewOfFile(data_); }

}  // namespace kelmarin
