// Loopback ports nobody uses, for servers that run behind Kelmarin's own.
#pragma once

namespace kelmarin {

// A port on 127.0.0.1 that the system hands out as unused now, with the
// `span` ports from it all below 65536 and free to bind this moment (as a
// server binds them: lingering connections of an earlier one do not count),
// so a launch that walks up from it finds room. When no whole block is free,
// a free first port with room below 65536. Another program may still take
// one later: the launcher passes over ports that are taken. Throws
// std::runtime_error when none is found.
int free_loopback_port_block(int span);

}  // namespace kelmarin
