// Loopback ports for tests that start servers.
#pragma once

namespace kelmarin::testing {

// A base port whose next `count` ports can all be bound on 127.0.0.1 right
// now: the system picks an unused one and the block above it is checked, so
// parallel tests elsewhere on the machine are unlikely to be on it. Throws
// std::runtime_error when no such block is found.
int free_port_block(int count);

}  // namespace kelmarin::testing
