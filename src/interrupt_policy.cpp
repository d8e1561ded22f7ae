#include "interrupt_policy.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "util/process.h"

namespace kelmarin {

void ProgramInterrupts::watch() {
  if (watching_.exchange(true)) return;
  watch_interrupts(event_, [this](Interrupt interrupt, bool first) { on_interrupt(interrupt, first); });
}

void ProgramInterrupts::on_interrupt(Interrupt interrupt, bool first) {
  Stage launching = Stage::Launching;
  if (first && !stage_.compare_exchange_strong(launching, Stage::Leaving) && launching == Stage::Serving) {
    std::function<void()> stop;
    {
      MutexLock lock(&mu_);
      stop = stop_serving_;
    }
    if (stop) stop();
    return;
  }
  exit_now(exit_status(interrupt), first ? std::chrono::milliseconds(INTERRUPT_STOP_GRACE)
                                         : std::chrono::milliseconds::zero());
}

void ProgramInterrupts::request_stop() {
  const bool first = event_->raise(Interrupt::Terminate);
  // Before serving the policy ends the program from the thread it runs on:
  // not the caller's, which may be answering a request.
  try {
    std::thread([this, first] { on_interrupt(Interrupt::Terminate, first); }).detach();
  } catch (const std::system_error&) {
    on_interrupt(Interrupt::Terminate, first);
  }
}

void ProgramInterrupts::begin_serving(std::function<void()> stop_serving) {
  {
    MutexLock lock(&mu_);
    stop_serving_ = std::move(stop_serving);
  }
  Stage launching = Stage::Launching;
  if (stage_.compare_exchange_strong(launching, Stage::Serving)) return;
  leave_if_interrupted_before_serving();
}

void ProgramInterrupts::leave_if_interrupted_before_serving() {
  if (stage_.load() == Stage::Serving) return;
  if (const auto interrupt = event_->raised()) exit_now(exit_status(*interrupt), INTERRUPT_STOP_GRACE);
}

ProgramInterrupts& program_interrupts() {
  // Never destroyed: the interrupt thread uses it until the program's end.
  static auto* interrupts = new ProgramInterrupts;
  return *interrupts;
}

}  // namespace kelmarin
