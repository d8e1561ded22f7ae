#include "util/free_port.h"

#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

namespace kelmarin {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int ATTEMPTS = 50;
constexpr int HIGHEST_PORT = 65535;

// Binds 127.0.0.1:`port` (0: any) and returns the port bound, or 0. As a
// server binds it: connections of an earlier one still lingering on the port
// (TIME_WAIT) do not make it busy, a listener does.
int bind_loopback(asio::io_context& io, int port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (ec) return 0;
  const int bound = acceptor.local_endpoint(ec).port();
  return ec ? 0 : bound;
}

}  // namespace

int free_loopback_port_block(int span) {
  asio::io_context io;
  // A busy machine may have no whole block free; a first port that is free
  // will do then, as the launcher passes over the ones taken after it.
  int first_free = 0;
  for (int i = 0; i < ATTEMPTS; ++i) {
    const int base = bind_loopback(io, 0);
    if (base == 0 || base + span > HIGHEST_PORT) continue;
    if (first_free == 0) first_free = base;
    bool free = true;
    for (int p = base; p < base + span && free; ++p) free = bind_loopback(io, p) == p;
    if (free) return base;
  }
  if (first_free != 0) return first_free;
  throw std::runtime_error("no free loopback port for the model's server");
}

}  // namespace kelmarin
