#include "util/http_server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "util/listen_socket.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace kelmarin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors, say) the loop waits this long
// before it accepts again, rather than spinning.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// What a connection's thread co-owns: nothing that goes with the HttpServer.
struct Shared {
  HttpServerOptions options;
  HttpHandler handler;

  void unanswered(const std::string& peer, const std::string& why) const {
    if (options.on_unanswered) {
      options.on_unanswered(peer, why);
      return;
    }
    // The reason may quote the client's bytes: control characters become
    // blanks, so a client can neither break the line nor steer the terminal.
    std::string line = sanitize_utf8(options.name + ": request from " + peer + " not answered: " + why);
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    line += '\n';
    std::cerr << line << std::flush;
  }
};

using SharedPtr = std::shared_ptr<const Shared>;

// "Sun, 06 Nov 1994 08:49:37 GMT", the date format HTTP uses.
std::string http_date(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = floor<seconds>(when);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const long long in_day = (secs - day).count();
  char buf[96];  // room for any int the compiler cannot bound
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02lld:%02lld:%02lld GMT", DAYS[weekday(day).c_encoding()],
                static_cast<unsigned>(ymd.day()), MONTHS[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), in_day / 3600, in_day / 60 % 60, in_day % 60);
  return buf;
}

HttpRequest to_request(const http::request<http::string_body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  if (req.count(http::field::host) == 1) out.host = std::string(req[http::field::host]);
  const auto origins = req.count(http::field::origin);
  if (origins == 1) out.origin = std::string(req[http::field::origin]);
  if (origins > 1) out.origin = "";  // present, and never a real origin
  out.body = req.body();
  return out;
}

// A connection's socket and the io_context it belongs to, destroyed in that
// order. Each connection has a context of its own, run only by its thread, so
// a thread that outlives the server shares nothing with it.
struct Connection {
  std::shared_ptr<asio::io_context> ioc;
  tcp::socket socket;
};

void serve_connection(const Shared& shared, Connection& conn) {
  set_current_thread_name(shared.options.thread_name);
  asio::io_context& ioc = *conn.ioc;
  beast::tcp_stream stream(std::move(conn.socket));
  beast::error_code peer_ec;
  const auto peer_ep = stream.socket().remote_endpoint(peer_ec);
  const std::string peer = peer_ec ? std::string("an unknown peer")
                                   : peer_ep.address().to_string() + ":" + std::to_string(peer_ep.port());

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(shared.options.body_limit);
  beast::error_code read_ec;
  stream.expires_after(shared.options.io_timeout);
  http::async_read(stream, buffer, parser, [&read_ec](beast::error_code ec, std::size_t) { read_ec = ec; });
  ioc.run();
  if (read_ec) {
    // A connection that closes or idles out before sending a byte (a
    // browser's spare one) is no bad request.
    if (parser.got_some() || buffer.size() > 0) shared.unanswered(peer, read_ec.message());
    return;
  }

  HttpAnswer answer;
  try {
    answer = shared.handler(to_request(parser.get()));
  } catch (const std::exception& e) {
    shared.unanswered(peer, e.what());
    return;
  }

  http::response<http::string_body> res;
  res.version(10);
  res.result(static_cast<unsigned>(answer.status));
  if (!shared.options.server_header.empty()) res.set(http::field::server, shared.options.server_header);
  res.set(http::field::date, http_date(std::chrono::system_clock::now()));
  res.set(http::field::content_type, answer.content_type);
  res.body() = std::move(answer.body);
  // No Content-Length: the body ends where the connection closes.
  stream.expires_after(shared.options.io_timeout);
  ioc.restart();
  http::async_write(stream, res, [](beast::error_code, std::size_t) {});
  ioc.run();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

void start_connection(const SharedPtr& shared, std::shared_ptr<asio::io_context> ioc, tcp::socket socket) {
  try {
    // Detached: it co-owns the handler, the settings and its own connection,
    // nothing else, so it neither keeps the program alive nor dangles when
    // the server goes.
    std::thread([shared, conn = Connection{std::move(ioc), std::move(socket)}]() mutable {
      try {
        serve_connection(*shared, conn);
      } catch (const std::exception& e) {
        shared->unanswered("a client", e.what());
      } catch (...) {
        shared->unanswered("a client", "unknown failure");
      }
    }).detach();
  } catch (const std::system_error& e) {
    shared->unanswered("a client", std::string("no thread for the request: ") + e.what());
  }
}

// Opens, binds and listens; the failure's text, or nothing.
std::optional<std::string> listen_on(tcp::acceptor& acceptor, const std::string& address, int port) {
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) return "no such port";
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) allow_quick_rebind(static_cast<std::uintptr_t>(acceptor.native_handle()));
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

// The accept loop: every connection goes to a thread of its own, then the
// next one is awaited. It ends when the io_context stops or the acceptor
// closes. The io_context is declared before the acceptor and the timer, so
// it outlives them and the handlers still queued in it when serving ends.
struct HttpServer::Impl {
  Impl(HttpServerOptions options, HttpHandler handler)
      : shared(std::make_shared<const Shared>(Shared{std::move(options), std::move(handler)})),
        port(shared->options.port) {}

  void accept_next() {
    auto conn_ioc = std::make_shared<asio::io_context>(1);
    acceptor.async_accept(*conn_ioc, [this, conn_ioc](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        shared->unanswered("a client", "cannot accept the connection: " + ec.message());
        retry.expires_after(ACCEPT_RETRY);
        retry.async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) accept_next();
        });
        return;
      }
      start_connection(shared, conn_ioc, std::move(socket));
      accept_next();
    });
  }

  SharedPtr shared;
  std::atomic<int> port;  // the port given, then the one bound
  bool bound = false;     // only the serving side touches it
  // stop() makes run() return, and any later run() return at once, from any
  // thread: io_context::stop() is thread-safe and lasts until a restart().
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void HttpServer::bind() {
  if (impl_->bound) throw std::logic_error("an HTTP server binds once");
  impl_->bound = true;
  const auto& options = impl_->shared->options;
  if (const auto failure = listen_on(impl_->acceptor, options.address, options.port)) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    throw std::runtime_error("cannot serve on " + options.address + ":" + std::to_string(options.port) +
                             ": " + *failure);
  }
  impl_->port.store(impl_->acceptor.local_endpoint().port());
}

int HttpServer::port() const {
  return impl_->port.load();
}

void HttpServer::serve() {
  if (!impl_->bound) bind();
  impl_->accept_next();
  impl_->ioc.run();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

void HttpServer::stop() {
  impl_->ioc.stop();
}

}  // namespace kelmarin
