// The parts of interrupts that every platform shares.
#include "util/interrupt.h"

namespace kelmarin {

int exit_status(Interrupt interrupt) {
  // 128 + the POSIX signal number, the shells' convention, on every platform.
  switch (interrupt) {
    case Interrupt::Interactive:
      return 128 + 2;  // SIGINT
    case Interrupt::Hangup:
      return 128 + 1;  // SIGHUP
    case Interrupt::Quit:
      return 128 + 3;  // SIGQUIT
    case Interrupt::Terminate:
    default:
      return 128 + 15;  // SIGTERM
  }
}

bool InterruptEvent::raise(Interrupt interrupt) noexcept {
  int none = NOT_RAISED;
  const bool first = first_.compare_exchange_strong(none, static_cast<int>(interrupt));
  if (first) signal_handle();
  return first;
}

std::optional<Interrupt> InterruptEvent::raised() const noexcept {
  const int v = first_.load();
  if (v == NOT_RAISED) return std::nullopt;
  return static_cast<Interrupt>(v);
}

}  // namespace kelmarin
