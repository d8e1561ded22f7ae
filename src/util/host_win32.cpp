#include "util/host.h"

#include <windows.h>

#include <cstdlib>
#include <cstdio>
#include <io.h>
#include <vector>
#include <random>
#include <stdexcept>

namespace kelmarin {

std::string os_name() { return "Windows"; }

std::string machine_arch() {
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "ARM64" : "AMD64";
}

std::filesystem::path home_dir() {
  if (auto home = get_env_nonempty("USERPROFILE")) return *home;
  return ".";
}

std::filesystem::path user_state_dir() {
  if (auto dir = get_env_nonempty("LOCALAPPDATA")) return *dir;
  return home_dir() / "AppData" / "Local";
}

std::filesystem::path executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int i = 0; i < 8; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return {};
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

std::filesystem::path make_temp_file(const std::string& prefix, const std::string& suffix) {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + suffix);
    HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return p;
    }
  }
  throw std::runtime_error("cannot create a temporary file");
}

void raise_open_file_limit() {
  // Windows has no per-process descriptor limit of this kind to raise.
}

}  // namespace kelmarin
