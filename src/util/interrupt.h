// Ctrl-C and termination requests, delivered as data on a thread of their own
// instead of as code run inside a signal handler.
#pragma once

#include <functional>

namespace kelmarin {

enum class Interrupt {
  Interactive,  // Ctrl-C (SIGINT)
  Terminate,    // a termination request (SIGTERM; a closed console on Windows)
};

// The exit status a program ended by this request reports by convention:
// 128 + the signal number, so 130 for Ctrl-C and 143 for a termination request.
int exit_status(Interrupt interrupt);

// From now on Ctrl-C and termination requests no longer end the program by
// themselves: each one calls `handler` on a dedicated thread, which may end
// the program. Call it once, before the program starts any other thread (on
// POSIX the signals are blocked in the calling thread and in every thread it
// starts later, and taken by the dedicated thread alone). Children started
// through the process layer get the default handling back.
void watch_interrupts(std::function<void(Interrupt)> handler);

}  // namespace kelmarin
