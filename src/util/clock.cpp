#include "util/clock.h"

namespace kelmarin {

Clocks Clocks::real() {
  return complete({});
}

Clocks Clocks::complete(Clocks clocks) {
  if (!clocks.steady) clocks.steady = [] { return std::chrono::steady_clock::now(); };
  if (!clocks.wall) {
    clocks.wall = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  return clocks;
}

}  // namespace kelmarin
