// What Ctrl-C and termination requests do to a program that launches and
// then serves a model (kelmarin, kelmarin-web, kelmarin-app): one policy for
// all of them.
//
//   - Before serving begins there is nothing to keep: the first interrupt
//     ends the program at once, with every server it started (up to
//     INTERRUPT_STOP_GRACE for them to end), and the status 128 + the
//     signal's number (130 for Ctrl-C, 143 for a termination request).
//   - Once serving, the first interrupt is serving's to take: it ends serving
//     in order (the servers stopped with grace) and the program then ends
//     with SERVING_INTERRUPTED_STATUS, 0.
//   - A second interrupt ends the program at once, its servers killed.
//
// Which of "before serving" and "serving" takes the first interrupt is
// decided once: the interrupt thread claims it while the program launches,
// or serving began first and takes it.
//
// Threads: the policy is the process's, as the signals are: one per process
// (program_interrupts()), never destroyed, safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "util/interrupt.h"
#include "util/mutex.h"

namespace kelmarin {

// The exit status of a program whose serving an interrupt ended.
inline constexpr int SERVING_INTERRUPTED_STATUS = 0;

// The policy as both programs' --help say it.
inline constexpr std::string_view INTERRUPT_HELP =
    "Ctrl-C or a termination request while a model is served stops it and its\n"
    "watchdog and exits 0; before serving begins one exits at once with\n"
    "128 + the signal's number (130 for Ctrl-C, 143 for a termination request),\n"
    "ending every server started so far; a second one exits at once.\n";

class ProgramInterrupts {
 public:
  // From now on interrupts are taken as data (watch_interrupts). Call it
  // before the program starts any other thread; later calls do nothing.
  void watch();

  // The program's interrupts, raised by every interrupt.
  const InterruptEvent& event() const { return *event_; }
  bool raised() const { return event_->raised().has_value(); }

  // Serving begins: from now on the first interrupt runs `stop_serving` on
  // the interrupt thread (none: the serving wait watches event()). When an
  // interrupt came first the program leaves as the interrupt thread does,
  // and this does not return.
  void begin_serving(std::function<void()> stop_serving = nullptr);

  // Ends the program with the interrupt's status when one came before
  // serving began: the interrupt thread is doing the same, and neither may
  // return from main into the other's way.
  void leave_if_interrupted_before_serving();

  // A stop asked for from outside the process's signals (`kelmarin stop`
  // through the front door's stop route): taken as a termination request is,
  // by the same policy, on a thread of its own; returns at once.
  void request_stop();

  // The status a program ends with once serving ended: `status` when serving
  // ended on its own, SERVING_INTERRUPTED_STATUS when an interrupt ended it.
  int serving_status(int status) const { return raised() ? SERVING_INTERRUPTED_STATUS : status; }

 private:
  enum class Stage { Launching, Serving, Leaving };
  void on_interrupt(Interrupt interrupt, bool first);

  const std::shared_ptr<InterruptEvent> event_ = std::make_shared<InterruptEvent>();
  std::atomic<Stage> stage_{Stage::Launching};
  std::atomic<bool> watching_{false};
  Mutex mu_;
  std::function<void()> stop_serving_ GUARDED_BY(mu_);
};

// The process's policy.
ProgramInterrupts& program_interrupts();

}  // namespace kelmarin
