#include "util/host.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <pwd.h>
#include <sys/resource.h>
#include <climits>
#include <sys/utsname.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace kelmarin {

std::string os_name() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return u.sysname;
}

std::string machine_arch() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

std::filesystem::path home_dir() {
  if (auto home = get_env_nonempty("HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::filesystem::path user_state_dir() {
  // The XDG rule: a relative value is invalid and is ignored.
  if (auto dir = get_env_nonempty("XDG_STATE_HOME"); dir && std::filesystem::path(*dir).is_absolute()) return *dir;
  return home_dir() / ".local" / "state";
}

std::filesystem::path executable_path() {
  std::error_code ec;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  auto resolved = std::filesystem::weakly_canonical(buf.data(), ec);
  return ec ? std::filesystem::path(buf.data()) : resolved;
#else
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : resolved;
#endif
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::filesystem::path make_temp_file(const std::string& prefix, const std::string& suffix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX" + suffix)).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("cannot create a temporary file: " + std::string(std::strerror(errno)));
  ::close(fd);
  return std::filesystem::path(buf.data());
}

void raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = 65536;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) want = lim.rlim_max;
#ifdef __APPLE__
  if (want > OPEN_MAX) want = OPEN_MAX;  // the kernel refuses more than this
#endif
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace kelmarin
