#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/listen_socket.h"

namespace kelmarin {

bool allow_quick_rebind(std::uintptr_t native_socket) noexcept {
  // On POSIX systems SO_REUSEADDR only lets the bind pass over connections in
  // TIME_WAIT; a second listener on the same address is still refused.
  const int on = 1;
  return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool accepts_connections(int port, std::chrono::milliseconds timeout) noexcept {
  if (port <= 0 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!open && errno == EINPROGRESS) {
    // A loopback connect is settled at once; the time-out only bounds a
    // listener whose queue is full. Readiness is read whatever time passed,
    // so a busy machine cannot turn a busy port into a free one.
    pollfd p{fd, POLLOUT, 0};
    int r = 0;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    open = r > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return open;
}

}  // namespace kelmarin
