#include <sys/socket.h>

#include "util/listen_socket.h"

namespace kelmarin {

bool allow_quick_rebind(std::uintptr_t native_socket) noexcept {
  // On POSIX systems SO_REUSEADDR only lets the bind pass over connections in
  // TIME_WAIT; a second listener on the same address is still refused.
  const int on = 1;
  return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

}  // namespace kelmarin
