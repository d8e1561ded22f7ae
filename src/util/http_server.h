// A small HTTP server: each connection on a thread of its own, its requests
// answered one after another by a handler the owner gives.
//
// Answers speak the request's version: HTTP/1.1 keeps the connection open for
// the next request unless the client says "Connection: close", HTTP/1.0 closes
// it unless the client asks to keep it. Every answer has Server, Date,
// Content-Type, Content-Length (or, for a streamed answer, chunked transfer
// encoding; to an HTTP/1.0 client a streamed body ends where the connection
// closes), and X-Frame-Options: DENY with Content-Security-Policy:
// frame-ancestors 'none', so no page of another origin can frame what we
// serve and steer clicks into it.
//
// A request the server cannot read (a Content-Length that is not a whole
// number, a body over the limit, a time-out once some bytes came) and a
// request the handler throws for get no answer: the connection is closed and
// one line says why (see HttpServerOptions::on_unanswered). A connection that
// closes or idles out before it sends a byte (a browser's spare one) is closed
// without a word.
//
// At most max_connections connections are open at once. One more that comes
// takes the place of the longest-idle connection (one that has not sent a
// byte of its next request), which is closed; when every connection is busy
// with a request, the newcomer is closed at once. A failure to accept (out of
// descriptors, say) is told through on_unanswered and accepting goes on a
// little later: it never ends serve().
//
// Threads: serve() runs the accept loop on its caller's thread. Each
// connection is read, answered and closed on a detached thread that co-owns
// the handler and the settings, nothing else of the HttpServer, so it may
// outlive the HttpServer object; after its connection the thread waits a
// while (and past the server's end) for the next one, so a server taking many
// short connections does not make a thread for each; the handler must allow for that, and may be
// called on several threads at once. stop() and port() are safe from any
// thread.
//
// Memory: with glibc, a server keeps the process to a few malloc arenas
// (rather than one per thread, up to eight per core), and the last idle
// connection thread to end returns what the threads freed to the system, so
// a burst of connections leaves little behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmarin {

// A reason quoted in an error line is cut to this many bytes (and "..."), so
// one large request cannot write a large line.
inline constexpr std::size_t UNANSWERED_WHY_BYTES = 200;

// One header line: its name as sent and its value.
using HttpField = std::pair<std::string, std::string>;

// One request as the handler sees it.
struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", "PUT", ...
  std::string target;  // the request line's target, query string included
  // The Host header; nothing when it is absent or given more than once.
  std::optional<std::string> host;
  // The Origin header; nothing when absent. Given more than once it is
  // present and empty, so it matches no real origin.
  std::optional<std::string> origin;
  std::string body;  // with any chunked framing undone
  // Every header line, in the order sent (Host and Origin included).
  std::vector<HttpField> headers = {};
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The client's connection (a native socket, see util/socket_wait.h), for a
  // handler that waits on something else meanwhile and must notice the
  // client leaving. Valid only while the handler, or its answer's stream,
  // runs; only watched and peeked at, never read, written or closed. Nothing
  // when the request came without a socket (a test calling a handler).
  std::optional<std::uintptr_t> client_socket = std::nullopt;
};

// The headers every answer carries, written here and nowhere else: no page of
// another origin may frame what we serve and steer clicks into it.
inline constexpr std::pair<std::string_view, std::string_view> SECURITY_HEADERS[] = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
};

// Whether `name` (any letter case) is one of SECURITY_HEADERS: an answer
// relayed from another server drops its own copy, so each is sent once.
bool is_security_header(std::string_view name);

// The value of the header `name` (any letter case) in `headers`, when it is
// there exactly once.
std::optional<std::string> header_value(const std::vector<HttpField>& headers, std::string_view name);

// Sends one piece of a streamed body to the client; false once the client is
// gone or does not take it within the time-out (then stop producing).
using HttpChunkWriter = std::function<bool(std::string_view piece)>;

// One answer, before the server adds its status line and headers.
struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  // When set, the body is streamed instead: the server sends the head, then
  // calls this on the connection's thread, which writes the pieces as they
  // come; `body` is not sent. Whatever it throws ends the connection.
  std::function<void(const HttpChunkWriter& write)> stream = nullptr;
  // Header lines added after the server's own. Never framing ones
  // (Content-Length, Transfer-Encoding, Connection): those are the server's.
  std::vector<HttpField> headers = {};
};

// Throws for a request that gets no answer; the exception's text is the reason
// given in the error line. Called on the connection's thread.
using HttpHandler = std::function<HttpAnswer(const HttpRequest&)>;

struct HttpServerOptions {
  // An IPv4 or IPv6 address in text form.
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a port the system picks (port() tells which once bound)
  std::size_t body_limit = 1 << 20;
  // The answer to a request whose body is over body_limit (its connection is
  // then closed); nothing: no answer, as for any request that cannot be read.
  std::optional<HttpAnswer> too_large_answer;
  // How long a connection may take to deliver its request, and to take the
  // answer.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  // Connections open at once; see the note at the top.
  std::size_t max_connections = 64;
  std::string server_header;  // the Server header's text; none when empty
  // Names the server in its error lines.
  std::string name = "HTTP server";
  // The name each connection's thread takes.
  std::string thread_name = "http-request";
  // Told of a request that gets no answer: the peer ("127.0.0.1:50312", or "a
  // client" where it is not known) and the reason, which may quote the
  // client's bytes, cut to about UNANSWERED_WHY_BYTES bytes. Called on the
  // connection's thread (on the serving thread for a failure to accept).
  // When empty, one line "{name}: request from {peer} not answered: {why}"
  // goes to standard error, with control characters made blanks so a client
  // can neither break the line nor steer the terminal.
  std::function<void(const std::string& peer, const std::string& why)> on_unanswered;
};

// What bind() throws when another socket holds the address and port.
class AddressInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // Nothing is bound or served until bind() or serve().
  HttpServer(HttpServerOptions options, HttpHandler handler);
  // Closes the listening socket; connection threads still busy go on.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and port and listens, with quick rebinding (so a new
  // server takes the port right after an earlier one on it ended). Throws
  // std::runtime_error("cannot serve on {address}:{port}: {reason}"), as
  // AddressInUse when the port is taken.
  // REQUIRES: called at most once, before serve().
  void bind();

  // The port given, or the one bound once bind() has bound it.
  int port() const;

  // Binds first when bind() has not been called (and throws as it does), then
  // accepts connections until stop(), and closes the listening socket before
  // it returns. Returns at once when stop() came first.
  // REQUIRES: called at most once.
  void serve();

  // Makes serve() return; returns at once. Safe from any thread, also before
  // serve() and from an interrupt's thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmarin
