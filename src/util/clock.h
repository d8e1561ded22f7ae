// The clocks a module reads, as one seam: the steady clock for intervals and
// deadlines, the wall clock for the times that are shown or stored. Tests set
// either to a fake that moves only when they say, so nothing waits for real
// time to pass.
//
// Threads: Clocks::real() is safe from any thread; a fake is as safe as its
// functions.
#pragma once

#include <chrono>
#include <functional>

namespace kelmarin {

struct Clocks {
  // Intervals, time-outs and durations. Steady, so a wall clock set back or
  // forward changes none of them.
  std::function<std::chrono::steady_clock::time_point()> steady;
  // Seconds since the Unix epoch: the times events and reports carry.
  std::function<double()> wall;

  // std::chrono::steady_clock and std::chrono::system_clock.
  static Clocks real();

  // `clocks` with each empty member replaced by the real one.
  static Clocks complete(Clocks clocks);
};

}  // namespace kelmarin
