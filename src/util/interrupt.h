// Interrupts (Ctrl-C, termination requests, a closed terminal) delivered as
// data: an event that a program's main owns and its waits watch, instead of
// code run inside a signal handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelmarin {

enum class Interrupt {
  Interactive,  // Ctrl-C (SIGINT)
  Terminate,    // a termination request (SIGTERM; a closed console on Windows)
  Hangup,       // the terminal or the session went away (SIGHUP)
  Quit,         // Ctrl-\ (SIGQUIT)
};

// The exit status a program ended by this request reports by convention:
// 128 + the signal number (130, 143, 129, 131).
int exit_status(Interrupt interrupt);

// One program's interrupts. Raised by the interrupt thread, watched by whoever
// waits: wait_for() here, or Process::wait_or() beside a child. Once raised it
// stays raised and keeps the first interrupt. Safe from any thread.
class InterruptEvent {
 public:
  InterruptEvent();
  ~InterruptEvent();
  InterruptEvent(const InterruptEvent&) = delete;
  InterruptEvent& operator=(const InterruptEvent&) = delete;

  // Marks the event raised; returns true for the first interrupt.
  bool raise(Interrupt interrupt) noexcept;

  // The first interrupt, once one came.
  std::optional<Interrupt> raised() const noexcept;

  // Sleeps until the event is raised or `timeout` passes; true when raised.
  bool wait_for(std::chrono::milliseconds timeout) const;

  // What a platform wait can watch beside other things: on POSIX a descriptor
  // that turns readable once the event is raised, on Windows a manual-reset
  // event handle.
  std::intptr_t native_handle() const noexcept;

 private:
  // Makes native_handle() signalled; the platform's part of raise().
  void signal_handle() noexcept;

  static constexpr int NOT_RAISED = -1;
  std::atomic<int> first_{NOT_RAISED};
  struct Impl;  // the platform's handle
  std::unique_ptr<Impl> impl_;
};

// Told of every interrupt on the interrupt thread, after the event was raised;
// `first` says whether it was the first. It may end the program (a second
// Ctrl-C while the clean-up waits, or one that comes while nothing watches).
using InterruptCallback = std::function<void(Interrupt interrupt, bool first)>;

// From now on SIGINT, SIGTERM, SIGHUP and SIGQUIT (Ctrl-C and the console's
// close on Windows) no longer end the program by themselves: each raises
// `event` and then calls `on_raise` when given. SIGPIPE is ignored, so a
// closed standard output (`kelmarin ... | head`) never kills the program; a
// write to it just fails. Call it once, before the program starts any other
// thread (on POSIX the signals are blocked in the calling thread and in every
// thread it starts later, and taken by the dedicated thread alone). Children
// started through the process layer get the default handling back.
void watch_interrupts(std::shared_ptr<InterruptEvent> event, InterruptCallback on_raise = nullptr);

}  // namespace kelmarin
