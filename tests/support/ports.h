// Loopback ports for tests that start servers.
#pragma once

namespace kelmarin::testing {

// A base port whose next `count` ports (at most 64) can all be bound on
// 127.0.0.1 right now, and are this process's alone: they lie below the
// system's ephemeral range, where no socket bound to port 0 lands, and the
// block is reserved for the process's whole life (a lock on a file in the
// temporary directory), so no other test process is handed any of them.
// Throws std::runtime_error when no such block is found.
int free_port_block(int count);

}  // namespace kelmarin::testing
