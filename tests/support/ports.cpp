#include "support/ports.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

namespace kelmarin::testing {

namespace {

// Blocks are handed out below the system's range of ephemeral ports, where
// the system never puts a socket bound to port 0 (the front doors and clients
// of other tests): only a block handed out here can meet another one, and the
// reservation below keeps two processes from getting the same one.
constexpr int kLowest = 10000;
constexpr int kSlot = 64;  // the largest block a test asks for, rounded up
constexpr int kAttempts = 200;

bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The first port the system hands out for port 0.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (in >> low && low > kLowest + kSlot) return low;
  return 32768;
}

// Holds slot `slot` for this process's whole life: an exclusive lock on a
// file named for it, which ends with the process however it ends. Open to
// every user, as the tests that run a program as another user need.
bool reserve(int slot) {
  // One folder for every test process, whatever TMPDIR a test sets.
  const std::filesystem::path dir = "/tmp/kelmarin-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::all, ec);
  const std::string path = (dir / std::to_string(slot)).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, until the process ends
}

}  // namespace

int free_port_block(int count) {
  if (count > kSlot) throw std::invalid_argument("free_port_block: at most 64 ports");
  static std::mutex mu;
  const std::lock_guard<std::mutex> lock(mu);
  const int slots = (ephemeral_low() - kLowest) / kSlot;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> any(0, slots - 1);
  for (int tries = 0; tries < kAttempts; ++tries) {
    const int slot = any(pick);
    const int base = kLowest + slot * kSlot;
    if (!reserve(slot)) continue;
    bool all = true;
    for (int p = base; p < base + count && all; ++p) all = can_bind(p);
    if (all) return base;
  }
  throw std::runtime_error("no block of free loopback ports");
}

}  // namespace kelmarin::testing
