// Console control events, which Windows delivers on a thread of its own.
#include "util/interrupt.h"

#include <windows.h>

#include <mutex>

namespace kelmarin {

namespace {

std::function<void(Interrupt)>& stored_handler() {
  static auto* handler = new std::function<void(Interrupt)>;
  return *handler;
}

BOOL WINAPI on_console_event(DWORD type) {
  auto& handler = stored_handler();
  if (!handler) return FALSE;
  handler(type == CTRL_C_EVENT ? Interrupt::Interactive : Interrupt::Terminate);
  return TRUE;
}

}  // namespace

int exit_status(Interrupt interrupt) { return interrupt == Interrupt::Interactive ? 130 : 143; }

void watch_interrupts(std::function<void(Interrupt)> handler) {
  stored_handler() = std::move(handler);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace kelmarin
