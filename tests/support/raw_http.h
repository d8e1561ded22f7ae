// Raw HTTP for tests that must see every byte a server sends (a stream's
// pieces, an error event, a connection that closes) and send requests no
// client library would (a Host of their choosing, a half request).
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "util/socket_wait.h"
#include "util/text.h"

namespace kelmarin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// How long a read may wait by default: for an answer that must come, not a speed.
inline constexpr std::chrono::seconds kRawHttpLimit{30};

// One connection to the door: requests written as raw text, answers read as
// they come.
class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    socket_.non_blocking(true);
  }
  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      beast::error_code ec;
      done += socket_.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
      if (ec == asio::error::would_block) wait_writable(native(), std::chrono::milliseconds(100));
      else if (ec) throw beast::system_error(ec);
    }
  }
  // Reads until `text` has come (true), or the connection ended or the limit
  // passed (false).
  bool read_until(const std::string& text, std::chrono::milliseconds limit = kRawHttpLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.find(text) == std::string::npos) {
      if (ended_ || !read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until the door closes the connection; false when the limit passed.
  bool read_to_end(std::chrono::milliseconds limit = kRawHttpLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_)
      if (!read_some(deadline) && !ended_) return false;
    return true;
  }
  const std::string& got() const { return got_; }
  bool ended() const { return ended_; }
  void close() { socket_.close(); }
  std::uintptr_t native() { return static_cast<std::uintptr_t>(socket_.native_handle()); }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    const std::uintptr_t s = native();
    if (!wait_readable(std::span(&s, 1), left)) return false;
    char buf[4096];
    beast::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) return true;
    if (ec) {
      ended_ = true;
      return false;
    }
    got_.append(buf, n);
    return true;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  std::string got_;
  bool ended_ = false;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked framing undone
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

// One request on a connection of its own; the answer parsed whole.
inline Reply fetch(int port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  timeval tv{static_cast<time_t>(std::chrono::seconds(kRawHttpLimit).count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  asio::write(socket, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  Reply r;
  if (ec && !parser.is_header_done()) return r;
  r.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) r.headers[to_lower(f.name_string())] = std::string(f.value());
  r.body = parser.get().body();
  return r;
}

inline std::string post(const std::string& target, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "Connection: close\r\n\r\n";
}

}  // namespace kelmarin::testing
