#include <winsock2.h>
#include <ws2tcpip.h>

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

bool accepts_connections(int port, std::chrono::milliseconds timeout) noexcept {
  if (port <= 0 || port > 65535) return false;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool open = false;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    open = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!open && WSAGetLastError() == WSAEWOULDBLOCK) {
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
      open = ::select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable);
    }
    ::closesocket(s);
  }
  WSACleanup();
  return open;
}

}  // namespace kelmarin
