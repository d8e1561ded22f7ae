// The parts of the host module that every platform shares.
#include "util/host.h"

#include <cstdlib>
#include <sstream>

namespace kelmarin {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
  auto v = get_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> meminfo_available_bytes(const std::string& meminfo) {
  std::istringstream in(meminfo);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib)) return std::nullopt;
    fields >> unit;
    // The kernel writes "kB" and means KiB.
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace kelmarin
