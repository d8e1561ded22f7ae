// SIGINT and SIGTERM blocked everywhere and taken with sigwait by one thread.
#include "util/interrupt.h"

#include <csignal>
#include <thread>

#include <pthread.h>

namespace kelmarin {

int exit_status(Interrupt interrupt) {
  return 128 + (interrupt == Interrupt::Interactive ? SIGINT : SIGTERM);
}

void watch_interrupts(std::function<void(Interrupt)> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached on purpose: it sleeps in sigwait for the whole run and owns only
  // what it was given, so the program can end while it waits.
  std::thread([set, handler = std::move(handler)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      handler(sig == SIGINT ? Interrupt::Interactive : Interrupt::Terminate);
    }
  }).detach();
}

}  // namespace kelmarin
