// The parts of the process layer that every platform shares.
#include "util/process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace kelmarin {

namespace {
// How often a tree whose root has ended is looked at while we wait for the
// rest of it: children of a root are not ours to wait on.
constexpr std::chrono::milliseconds TREE_POLL_STEP{20};
}  // namespace

bool Process::stop(std::chrono::milliseconds grace) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + grace;
  try {
    terminate();
    if (wait(grace)) {
      // The root has ended; what it started may still be finishing.
      while (tree_alive()) {
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(TREE_POLL_STEP);
      }
      if (!tree_alive()) return true;
    }
  } catch (...) {
  }
  try {
    kill();
  } catch (...) {
  }
  return false;
}

void exit_now(int status, std::chrono::milliseconds grace) noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
  end_all_processes(grace);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kelmarin
