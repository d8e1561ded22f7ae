// The parts of the host module that every platform shares.
#include "util/host.h"

#include <cstdlib>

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

}  // namespace kelmarin
