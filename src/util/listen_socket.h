// Socket options of a listening server that differ by platform.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelmarin {

// Lets a listener on the socket `native_socket` (before its bind) take its port
// again right after an earlier listener on it ended, while connections of the
// earlier one still linger, without letting another program listen on the
// same port alongside it. Returns false when the option could not be set;
// never throws.
bool allow_quick_rebind(std::uintptr_t native_socket) noexcept;

// Whether something accepts TCP connections on 127.0.0.1:`port` (a connection
// is opened and closed again; nothing is sent). `timeout` bounds only a
// connection that is not settled at once (a listener whose queue is full).
// Never throws.
bool accepts_connections(int port, std::chrono::milliseconds timeout) noexcept;

}  // namespace kelmarin
