#include <winsock2.h>

#include "util/listen_socket.h"

namespace kelmarin {

bool allow_quick_rebind(std::uintptr_t native_socket) noexcept {
  // Windows binds over connections in TIME_WAIT without any option, and its
  // SO_REUSEADDR would let any other program bind the same port and take our
  // connections. Claim the port for ourselves instead; only a connection of an
  // earlier listener that is still open keeps the bind out until it closes.
  const BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

}  // namespace kelmarin
