#include "util/http_server.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <algorithm>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "util/listen_socket.h"
#include "util/mutex.h"
#include "util/nonblocking_stream.h"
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
// What a connection reads at once while it waits for a request to begin.
constexpr std::size_t FIRST_READ_BYTES = 4096;
// After the answer to a body that is too large, how long and how much of the
// rest the connection reads and drops before it closes.
constexpr std::chrono::seconds TOO_LARGE_DRAIN{2};
constexpr std::size_t TOO_LARGE_DRAIN_BYTES = 4 << 20;

// One open connection, as the accept loop sees it. `ioc` is the connection's
// own io_context; `socket` is set and cleared by the connection's thread and
// read only by handlers run on that thread (inside its io_context).
struct Slot {
  std::shared_ptr<asio::io_context> ioc;
  std::atomic<bool> idle{false};  // waiting for the first byte of a request
  tcp::socket* socket = nullptr;
};
using SlotPtr = std::shared_ptr<Slot>;

// The open connections, oldest first.
struct Slots {
  Mutex mu;
  std::list<SlotPtr> open GUARDED_BY(mu);

  void remove(const SlotPtr& slot) {
    MutexLock lock(&mu);
    open.remove(slot);
  }
};

struct Worker;

// Workers waiting for a connection, most recently parked last.
struct Workers {
  Mutex mu;
  std::vector<std::shared_ptr<Worker>> idle GUARDED_BY(mu);

  void park(const std::shared_ptr<Worker>& w) {
    MutexLock lock(&mu);
    idle.push_back(w);
  }
  std::vector<std::shared_ptr<Worker>> take_all() {
    MutexLock lock(&mu);
    return std::exchange(idle, {});
  }
  std::shared_ptr<Worker> take() {
    MutexLock lock(&mu);
    if (idle.empty()) return nullptr;
    auto w = std::move(idle.back());
    idle.pop_back();
    return w;
  }
  bool none_idle() {
    MutexLock lock(&mu);
    return idle.empty();
  }
  // True when `w` was idle and now is not in the pool.
  bool leave(const std::shared_ptr<Worker>& w) {
    MutexLock lock(&mu);
    const auto it = std::find(idle.begin(), idle.end(), w);
    if (it == idle.end()) return false;
    idle.erase(it);
    return true;
  }
};

// What a connection's thread co-owns: nothing that goes with the HttpServer.
struct Shared {
  HttpServerOptions options;
  HttpHandler handler;
  std::shared_ptr<Slots> slots = std::make_shared<Slots>();
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();

  void unanswered(const std::string& peer, const std::string& why_in) const {
    const std::string why = cut_text(why_in, UNANSWERED_WHY_BYTES);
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

  // A slot for a new connection: a free one, or the place of the
  // longest-idle connection, which is closed; nothing when every connection
  // is busy with a request.
  SlotPtr admit(std::shared_ptr<asio::io_context> ioc) const {
    MutexLock lock(&slots->mu);
    if (slots->open.size() >= options.max_connections) {
      bool made_room = false;
      for (auto it = slots->open.begin(); it != slots->open.end(); ++it) {
        // Whoever flips `idle` first wins: the connection when its request
        // began, the evictor when it still waited.
        if (!(*it)->idle.exchange(false)) continue;
        const std::weak_ptr<Slot> weak = *it;
        asio::post(*(*it)->ioc, [weak] {
          const auto slot = weak.lock();
          if (!slot || !slot->socket) return;
          beast::error_code ignored;
          slot->socket->close(ignored);
        });
        slots->open.erase(it);
        made_room = true;
        break;
      }
      if (!made_room) return nullptr;
    }
    auto slot = std::make_shared<Slot>();
    slot->ioc = std::move(ioc);
    // Idle from the start: it has sent no byte of a request yet, so it can
    // give its place to a newer one even before its thread is reading. (A
    // loaded machine admits faster than those threads start.)
    slot->idle.store(true);
    slots->open.push_back(slot);
    return slot;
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

HttpRequest to_request(http::request<http::string_body>& req, std::uintptr_t client_socket) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  if (req.count(http::field::host) == 1) out.host = std::string(req[http::field::host]);
  const auto origins = req.count(http::field::origin);
  if (origins == 1) out.origin = std::string(req[http::field::origin]);
  if (origins > 1) out.origin = "";  // present, and never a real origin
  out.body = std::move(req.body());
  out.headers.reserve(16);
  for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.version = req.version();
  out.client_socket = client_socket;
  return out;
}

}  // namespace

bool is_security_header(std::string_view name) {
  return std::any_of(std::begin(SECURITY_HEADERS), std::end(SECURITY_HEADERS),
                     [name](const auto& header) { return beast::iequals(header.first, name); });
}

std::optional<std::string> header_value(const std::vector<HttpField>& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (!beast::iequals(n, name)) continue;
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

namespace {

// The Date header's text for now. It changes once a second, and each
// connection thread keeps the last one it wrote.
const std::string& date_now() {
  thread_local std::chrono::system_clock::time_point second{};
  thread_local std::string text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (text.empty() || now != second) {
    second = now;
    text = http_date(now);
  }
  return text;
}

// One connection on its thread: each of its io operations runs the
// connection's own io_context until that operation is done, so a thread that
// outlives the server shares nothing with it.
//
// Its time limits are a deadline that each operation moves, and one timer
// that only looks at the deadline when it fires: moving a deadline costs no
// system call, where re-arming a timer for every read and write would cost two.
class ConnectionRun {
 public:
  ConnectionRun(const Shared& shared, Slot& slot, tcp::socket socket)
      : shared_(shared), slot_(slot), ioc_(*slot.ioc), socket_(std::move(socket)), timer_(ioc_) {
    slot_.socket = &socket_;
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    // A streamed answer is many small writes: each goes out at once rather
    // than waiting for the client's acknowledgement of the one before.
    socket_.set_option(tcp::no_delay(true), ignored);
  }
  ~ConnectionRun() {
    slot_.socket = nullptr;
    // Closing sends what is written and then the end, as a shutdown would.
    beast::error_code ignored;
    socket_.close(ignored);
    // The io_context goes on to the worker's next connection: the timer's
    // handler, if it waits, runs now, while this object lives, and finds it
    // closing. (An eviction's close still queued finds its slot gone.)
    if (timer_waiting_) {
      closing_ = true;
      timer_.cancel();
      ioc_.restart();
      ioc_.poll();
    }
  }
  ConnectionRun(const ConnectionRun&) = delete;
  ConnectionRun& operator=(const ConnectionRun&) = delete;

  void run() {
    for (bool first = true;; first = false) {
      if (!await_request(first)) return;
      http::request_parser<http::string_body> parser;
      parser.body_limit(shared_.options.body_limit);
      beast::error_code read_ec;
      expires_after(shared_.options.io_timeout);
      http::read_header(stream_, buffer_, parser, read_ec);
      // A client that waits to be told to send its body (curl does, for a
      // large one) is told at once rather than after its own pause.
      if (!read_ec && !parser.is_done() && parser.get().version() >= 11 &&
          beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        read_ec = write("HTTP/1.1 100 Continue\r\n\r\n") ? beast::error_code{} : beast::error_code(asio::error::broken_pipe);
      }
      if (!read_ec) http::read(stream_, buffer_, parser, read_ec);
      if (read_ec == http::error::body_limit && shared_.options.too_large_answer) {
        answer_too_large(parser.get().version());
        return;
      }
      if (read_ec) {
        shared_.unanswered(peer(), read_ec.message());
        return;
      }
      auto& req = parser.get();
      const bool keep_alive = req.keep_alive();
      const unsigned version = req.version();
      HttpAnswer answer;
      try {
        answer = shared_.handler(to_request(req, static_cast<std::uintptr_t>(socket_.native_handle())));
      } catch (const std::exception& e) {
        shared_.unanswered(peer(), e.what());
        return;
      }
      if (!send(answer, version, keep_alive)) return;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The client's address, for a report; asked only then, since it costs a
  // system call.
  std::string peer() const {
    beast::error_code ec;
    const auto ep = socket_.remote_endpoint(ec);
    return ec ? std::string("an unknown peer") : ep.address().to_string() + ":" + std::to_string(ep.port());
  }

  // Sets the time limit of the operations that follow. A timer that fired
  // for the last limit just as its operation completed is forgotten.
  void expires_after(std::chrono::milliseconds limit) {
    deadline_ = Clock::now() + limit;
    timed_out_ = false;
  }

  // Makes the timer fire by the deadline: armed when nothing waits, sooner
  // when the deadline moved earlier; a later deadline waits for the timer.
  void watch_deadline() {
    if (!timer_waiting_ || deadline_ < timer_.expiry()) wait_for_deadline();
  }

  void wait_for_deadline() {
    timer_waiting_ = true;
    timer_.expires_at(deadline_);  // a wait still pending ends as cancelled
    timer_.async_wait([this](beast::error_code ec) { on_timer(ec); });
  }

  void on_timer(beast::error_code ec) {
    if (ec || closing_) return;  // cancelled: armed anew, or the connection is ending
    timer_waiting_ = false;
    if (Clock::now() < deadline_) {
      wait_for_deadline();  // the deadline moved on meanwhile
      return;
    }
    // Out of time: what waits on the socket ends with an error.
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  }

  // Waits until the socket can be read or written, by the deadline. Reads
  // and writes are tried at once, and most find their bytes or their room:
  // only one that must wait comes here, and runs the io_context, where the
  // timer and an eviction's close reach it.
  void wait(tcp::socket::wait_type what, beast::error_code& ec) {
    bool done = false;
    if (ioc_.stopped()) ioc_.restart();
    socket_.async_wait(what, [&ec, &done](beast::error_code e) {
      ec = e;
      done = true;
    });
    watch_deadline();
    while (!done) ioc_.run_one();
    if (ec && timed_out_) ec = beast::error::timeout;
  }

  // The connection as Beast's synchronous reads and writes see it.
  using Stream = NonBlockingStream<ConnectionRun>;
  friend Stream;

  bool write(std::string_view bytes) {
    beast::error_code ec;
    expires_after(shared_.options.io_timeout);
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Waits until the next request begins; false when the connection closed,
  // idled out or gave its place to a newer one. A connection that sends
  // nothing is no bad request: it ends without a word.
  bool await_request(bool first) {
    if (buffer_.size() > 0) return true;  // the client sent it already
    if (first) {
      // Idle since it was admitted, unless it already gave its place away.
      if (!slot_.idle.load()) return false;
    } else {
      slot_.idle.store(true);
    }
    beast::error_code ec;
    expires_after(first ? shared_.options.io_timeout : shared_.options.idle_timeout);
    const std::size_t got = stream_.read_some(buffer_.prepare(FIRST_READ_BYTES), ec);
    if (!slot_.idle.exchange(false)) return false;  // its place went to a newer connection
    if (ec) return false;
    buffer_.commit(got);
    return true;
  }

  // The head every answer carries, up to its framing.
  template <class Fields>
  void common_fields(Fields& res, unsigned version, const HttpAnswer& answer) const {
    res.version(version);
    res.result(static_cast<unsigned>(answer.status));
    if (!shared_.options.server_header.empty()) res.set(http::field::server, shared_.options.server_header);
    res.set(http::field::date, date_now());
    res.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : SECURITY_HEADERS) res.set(name, value);
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
  }

  // A whole answer as one piece of text, written with one call.
  std::string whole_answer(const HttpAnswer& answer, unsigned version, bool keep_alive) const {
    const auto status = static_cast<http::status>(answer.status);
    std::string out;
    out.reserve(256 + answer.body.size());
    out += "HTTP/";
    out += std::to_string(version / 10);
    out += '.';
    out += std::to_string(version % 10);
    out += ' ';
    out += std::to_string(answer.status);
    out += ' ';
    out += http::obsolete_reason(status);
    out += "\r\n";
    const auto field = [&out](std::string_view name, std::string_view value) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    };
    if (!shared_.options.server_header.empty()) field("Server", shared_.options.server_header);
    field("Date", date_now());
    field("Content-Type", answer.content_type);
    for (const auto& [name, value] : SECURITY_HEADERS) field(name, value);
    for (const auto& [name, value] : answer.headers) field(name, value);
    // HTTP/1.1 keeps a connection unless told otherwise; HTTP/1.0 closes it
    // unless told otherwise.
    if (version >= 11 && !keep_alive) field("Connection", "close");
    if (version < 11 && keep_alive) field("Connection", "keep-alive");
    field("Content-Length", std::to_string(answer.body.size()));
    out += "\r\n";
    out += answer.body;
    return out;
  }

  // Answers a request whose body is too large, then closes: what the client
  // still sends is read and dropped for a little while first, so the close
  // does not reset the connection before the client has read the answer.
  void answer_too_large(unsigned version) {
    if (!write(whole_answer(*shared_.options.too_large_answer, version, false))) return;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    expires_after(TOO_LARGE_DRAIN);
    std::array<char, 16384> sink;
    std::size_t drained = 0;
    while (!ec && drained < TOO_LARGE_DRAIN_BYTES) drained += stream_.read_some(asio::buffer(sink), ec);
  }

  bool send(HttpAnswer& answer, unsigned version, bool keep_alive) {
    if (!answer.stream) return write(whole_answer(answer, version, keep_alive)) && keep_alive;
    // A stream: chunked for HTTP/1.1; to HTTP/1.0 the body ends with the
    // connection.
    http::response<http::string_body> res;
    common_fields(res, version, answer);
    const bool chunked = version >= 11;
    res.keep_alive(chunked && keep_alive);
    if (chunked) res.chunked(true);
    http::response_serializer<http::string_body> head(res);
    beast::error_code ec;
    expires_after(shared_.options.io_timeout);
    http::write_header(stream_, head, ec);
    if (ec) return false;
    bool open = true;
    const HttpChunkWriter writer = [&](std::string_view piece) {
      if (!open) return false;
      if (piece.empty()) return true;  // an empty chunk would end the body
      if (chunked) {
        char size[32];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        std::string framed(size, static_cast<std::size_t>(n));
        framed.append(piece);
        framed += "\r\n";
        open = write(framed);
      } else {
        open = write(piece);
      }
      return open;
    };
    try {
      answer.stream(writer);
    } catch (const std::exception& e) {
      shared_.unanswered(peer(), std::string("the streamed answer broke off: ") + e.what());
      return false;
    }
    if (!open) return false;
    if (!chunked) return false;
    return write("0\r\n\r\n") && keep_alive;
  }

  const Shared& shared_;
  Slot& slot_;
  asio::io_context& ioc_;
  tcp::socket socket_;
  Stream stream_{socket_, *this};
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  bool timer_waiting_ = false;
  bool timed_out_ = false;
  bool closing_ = false;
  beast::flat_buffer buffer_;
};

// A connection thread with its io_context. After a connection it waits a
// while for the next one the accept loop hands it, so a busy server makes
// neither a thread nor an io_context per connection.
struct Worker {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  Mutex mu;
  CondVar cv;
  std::optional<tcp::socket> socket GUARDED_BY(mu);  // the next connection
  SlotPtr slot GUARDED_BY(mu);                       // its place
  bool released GUARDED_BY(mu) = false;              // no connection will come: end
  bool has_thread = false;            // only the serving side touches it
};
using WorkerPtr = std::shared_ptr<Worker>;

// How long a worker waits for its next connection before it ends.
constexpr std::chrono::seconds WORKER_IDLE{10};
// The malloc arenas the process keeps at most (glibc). Left alone, glibc
// gives each thread one of up to eight per core, and an arena keeps what its
// thread freed after the thread is gone: a burst of connections, each on a
// thread of its own, would leave some 60 KiB behind in each of a hundred
// arenas. The threads take small blocks from their own caches, so a few
// arenas are enough.
constexpr int MALLOC_ARENAS = 4;

void limit_malloc_arenas() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_ARENA_MAX, MALLOC_ARENAS); });
#endif
}

// A burst of connections is over: the memory its threads freed goes back to
// the system, rather than staying with the process until the next burst.
void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void release(const WorkerPtr& worker) {
  if (!worker) return;
  {
    MutexLock lock(&worker->mu);
    worker->released = true;
  }
  worker->cv.notify_all();
}

void serve_one(const Shared& shared, const SlotPtr& slot, tcp::socket socket) {
  try {
    ConnectionRun(shared, *slot, std::move(socket)).run();
  } catch (const std::exception& e) {
    shared.unanswered("a client", e.what());
  } catch (...) {
    shared.unanswered("a client", "unknown failure");
  }
  shared.slots->remove(slot);
}

void work(const SharedPtr& shared, const WorkerPtr& self) {
  set_current_thread_name(shared->options.thread_name);
  for (;;) {
    std::optional<tcp::socket> socket;
    SlotPtr slot;
    {
      MutexLock lock(&self->mu);
      const auto deadline = std::chrono::steady_clock::now() + WORKER_IDLE;
      for (;;) {
        if (self->socket || self->released) break;
        if (!self->cv.wait_until(self->mu, deadline)) {
          lock.unlock();
          // Still idle: it leaves the pool and ends, the last one to go
          // trimming what they all freed. Taken for an accept meanwhile:
          // that accept hands it a connection or releases it.
          if (shared->workers->leave(self)) {
            if (shared->workers->none_idle()) return_freed_memory();
            return;
          }
          lock.lock();
          while (!self->socket && !self->released) self->cv.wait(self->mu);
          break;
        }
      }
      if (!self->socket) return;  // released
      socket = std::move(self->socket);
      self->socket.reset();
      slot = std::move(self->slot);
    }
    serve_one(*shared, slot, std::move(*socket));
    shared->workers->park(self);
  }
}

// Gives `worker` its next connection, starting its thread the first time.
// False when no thread can be had (the connection is then dropped).
bool hand_over(const SharedPtr& shared, const WorkerPtr& worker, const SlotPtr& slot, tcp::socket socket) {
  {
    MutexLock lock(&worker->mu);
    worker->socket.emplace(std::move(socket));
    worker->slot = slot;
  }
  if (worker->has_thread) {
    worker->cv.notify_all();
    return true;
  }
  try {
    // Detached: it co-owns the handler, the settings and its own worker,
    // nothing else, so it neither keeps the program alive nor dangles when
    // the server goes.
    std::thread([shared, worker] { work(shared, worker); }).detach();
    worker->has_thread = true;
    return true;
  } catch (const std::system_error& e) {
    MutexLock lock(&worker->mu);
    worker->socket.reset();
    worker->slot.reset();
    shared->slots->remove(slot);
    shared->unanswered("a client", std::string("no thread for the request: ") + e.what());
    return false;
  }
}

struct ListenFailure {
  std::string why;
  bool in_use = false;
};

// Opens, binds and listens; why not, or nothing.
std::optional<ListenFailure> listen_on(tcp::acceptor& acceptor, const std::string& address, int port) {
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) return ListenFailure{"no such port"};
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) return ListenFailure{ec.message()};
  const tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) allow_quick_rebind(static_cast<std::uintptr_t>(acceptor.native_handle()));
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure{ec.message(), ec == asio::error::address_in_use};
  return std::nullopt;
}

}  // namespace

// The accept loop: every connection admitted goes to a thread of its own,
// then the next one is awaited. It ends when the io_context stops or the acceptor
// closes. The io_context is declared before the acceptor and the timer, so
// it outlives them and the handlers still queued in it when serving ends.
struct HttpServer::Impl {
  Impl(HttpServerOptions options, HttpHandler handler)
      : shared(std::make_shared<const Shared>(Shared{std::move(options), std::move(handler)})),
        port(shared->options.port) {}

  void accept_next() {
    // A worker waiting for work takes the connection; else the one a refused
    // connection left unused; else a new one.
    WorkerPtr worker = std::move(spare);
    spare.reset();
    if (!worker) worker = shared->workers->take();
    if (!worker) {
      try {
        worker = std::make_shared<Worker>();
      } catch (const std::exception& e) {
        // Out of descriptors: accept again once some are free.
        accept_failed(std::string("cannot accept the connection: ") + e.what());
        return;
      }
    }
    current = worker;
    acceptor.async_accept(*worker->ioc, [this, worker](beast::error_code ec, tcp::socket socket) mutable {
      current.reset();
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        release(worker);
        return;
      }
      if (ec) {
        spare = std::move(worker);
        accept_failed("cannot accept the connection: " + ec.message());
        return;
      }
      if (const auto slot = shared->admit(worker->ioc)) {
        if (!hand_over(shared, worker, slot, std::move(socket))) release(worker);
      } else {
        // Every connection is busy with a request: this one is closed at once.
        beast::error_code ignored;
        socket.close(ignored);
        spare = std::move(worker);
      }
      accept_next();
    });
  }

  // Serving has ended: the workers the server holds will get no connection.
  void release_held() {
    release(current);
    current.reset();
    release(spare);
    spare.reset();
    // The parked workers too: each holds its io_context's descriptors, which
    // would otherwise stay open until it gave up waiting.
    for (const WorkerPtr& w : shared->workers->take_all()) release(w);
  }

  void accept_failed(const std::string& why) {
    shared->unanswered("a client", why);
    retry.expires_after(ACCEPT_RETRY);
    retry.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) accept_next();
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
  // Only the serving side touches these: the worker a refused connection left
  // unused, and the one the pending accept is for.
  WorkerPtr spare;
  WorkerPtr current;
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  limit_malloc_arenas();
}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->release_held();
}

void HttpServer::bind() {
  if (impl_->bound) throw std::logic_error("an HTTP server binds once");
  impl_->bound = true;
  const auto& options = impl_->shared->options;
  if (const auto failure = listen_on(impl_->acceptor, options.address, options.port)) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    const std::string message =
        "cannot serve on " + options.address + ":" + std::to_string(options.port) + ": " + failure->why;
    if (failure->in_use) throw AddressInUse(message);
    throw std::runtime_error(message);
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
  impl_->release_held();
}

void HttpServer::stop() {
  impl_->ioc.stop();
}

}  // namespace kelmarin
