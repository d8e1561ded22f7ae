// The web UI's HTTP server: one page and the JSON API behind it, on the
// loopback interface, served by a front door (front_door.h) whose web UI
// routes are the ones below. Every other path on the port is the OpenAI
// surface of the model launched last (/v1/models, /v1/chat/completions,
// /health, /metrics), relayed to its server on a private port with its
// per-run key; a request that comes while no model is there, or while the
// next one launches, waits for it (LatestBackend, host_backend.h).
//
// The owner's secret: the API starts programs and reads any path the request
// names, so the door lets only the owner reach /api/...: each run makes an
// admin token, prints the page's address with it ("/?token=T", which the
// door turns into an HttpOnly, SameSite=Strict cookie), and keeps it in its
// instance record, a 0600 file in the run folder, for command-line clients.
// The page "/" itself needs no token.
//
// Routes as the router answers them (handle(); behind the door "/api/..."
// first needs the token). The target is compared exactly as the request line gives it, so a
// query string makes another path):
//   GET  /            200 text/html, the page (PAGE)
//   GET  /api/state   200 {"up", "port", "events"}: whether a server of ours
//                     runs (one being stopped included), current_port(), the
//                     last EVENTS_SHOWN events; while a launch runs also
//                     "launching": the trail entries of its attempts so far; while a launched model is
//                     recorded also "report" (its launch report), "endpoint"
//                     and "server" (the llama-server path), so a reloaded
//                     page can show what serves; when the llama-server could
//                     not be provided, last "server_warning": the text that
//                     says so (set_server_warning); while a launch runs
//                     "lines": its heading and attempts so far as the report
//                     words them (launch_report.h)
//   GET  /api/recent  200 {"models": [{"path", "name", "last"}, ...]}: the
//                     model files the store has configurations of, newest
//                     first (recent_models; "last" is the newest row's time),
//                     those whose path is not UTF-8 left out; [] when the
//                     store cannot be read
//   POST /api/launch  200 the launch report, its "lines" the launch as
//                     report_lines words it, or {"ok": false, "error": text}
//   POST /api/chat    200 {"reply": ...}, relayed to the model's
//                     /v1/chat/completions; {"messages": [...]} sends the
//                     whole conversation, {"stream": true} answers as
//                     server-sent events (see chat_stream in web.cpp)
//   POST /api/pull    200 text/event-stream: {"ref", "mmproj", "sha256"}
//                     pulled into the library as `kelmarin pull` does, its
//                     progress and its end as server-sent events (see
//                     web_pull.h)
//   POST /api/stop    200 {}; during a launch it stops the launch as well,
//                     which then answers {"ok": false, "error": "the launch
//                     was stopped"}
//   POST /api/quit    200 {}, then serving ends as by stop() (the page's
//                     Quit button): the model stops and the program ends
//   other GET/POST    404 {}
//   other methods     501 with a small HTML error page
// A POST body that nests arrays and objects deeper than JSON_MAX_DEPTH is
// answered 400 {"ok": false, "error": ...}.
// Answers are HTTP/1.1 (or 1.0 to a 1.0 client) with Content-Length and
// keep-alive, Content-Type, Date, Server and the headers that forbid framing
// (see util/http_server.h).
//
// The API starts programs and reads any path the request names, and a
// loopback port can be reached from every web page the user has open, so:
// a request whose Host is not 127.0.0.1:PORT or localhost:PORT (PORT: the port
// the server is bound to) is answered 403 {}, which defeats DNS rebinding; a
// POST whose Origin header is present and is not http://127.0.0.1:PORT or
// http://localhost:PORT is answered 403 {}, which stops other sites' pages
// from posting here. Requests without Origin (curl, scripts) pass. (Behind
// the door its own guards come first, in its own words.)
//
// STATE, the shared record (one per WebServer): the served model the last
// launch booted (a ModelHost: its server, its watchdog, its current port),
// the models being stopped, the last launch report, the watchdogs' events
// (never cleared, across launches), and the llama-server path every launch
// uses with the warning, if any, of why it may not work. At most one server
// runs: a launch first checks its request (a readable GGUF file, a ctx of 0 or
// more; a mistyped path keeps the model that runs), then ends what STATE
// records and waits until it is gone; a launch that arrives while another is
// still running is answered {"ok": false, "error": "a launch is already
// running"} and changes nothing. A stop answers at once and ends the model off
// the request thread (terminate, the grace, kill), so "up" stays true until
// its server is gone; a launch that runs meanwhile is stopped through its
// cancel token, wherever it is (its server killed at once, a --version or
// --help query cut short) and records nothing. Chat goes only to a server of
// ours that runs.
//
// Errors: failures inside a launch become the error object (status 200); chat
// failures become the reply "(error {first 80 characters})". A POST body that
// is not JSON, a chat body that is not a JSON object, or a request the HTTP
// layer cannot read (a Content-Length that is not a whole number, a body over
// MAX_REQUEST_BODY_BYTES; behind the door, over its own limit, 413) gets no answer: the connection is closed and one
// line goes to standard error. Nothing else is logged; a normal request
// writes nothing. A port that cannot be bound is reported, after the clean-up,
// as std::runtime_error.
//
// Threads: the thread that calls run() accepts connections; each connection
// is read, answered and closed on a thread of the door's own, which holds
// its own reference to STATE (and to nothing else of the WebServer), so it may
// outlive the WebServer object. STATE is guarded by one mutex, held only
// while fields are read or written, never across a launch, a chat request or
// a wait for a watchdog's thread. The watchdog's event callback takes the same
// mutex to append. handle(), current_port(), stop() and the accessors are safe
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "front_door.h"
#include "governed.h"
#include "model_host.h"
#include "serving.h"
#include "util/clock.h"
#include "util/http_client.h"
#include "util/http_server.h"
#include "util/json.h"
#include "util/mutex.h"
#include "watchdog.h"

namespace kelmarin {

inline constexpr int WEB_DEFAULT_PORT = 8770;
// How long a chat request waits for the model's answer.
inline constexpr std::chrono::seconds CHAT_TIMEOUT{120};
inline constexpr std::int64_t CHAT_MAX_TOKENS = 256;
// The most of the model's answer a chat keeps; a bigger answer fails the chat
// rather than growing the web UI without bound.
inline constexpr std::size_t MAX_CHAT_ANSWER_BYTES = 16 << 20;
// A chat failure's text is cut to this many characters in the reply.
inline constexpr std::size_t CHAT_ERROR_CHARS = 80;
// Events in the state answer: the newest ones, oldest first.
inline constexpr std::size_t EVENTS_SHOWN = 5;
// How long a connection may take to deliver its request, and to take the
// answer. A connection that sends nothing at all in that time (a browser's
// speculative one) is closed without a word.
inline constexpr std::chrono::seconds REQUEST_IO_TIMEOUT{30};
// Launch and chat bodies are a few hundred bytes; a bigger body is refused.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 1 << 20;

inline constexpr std::string_view LAUNCH_BUSY_ERROR = "a launch is already running";
inline constexpr std::string_view MODEL_NOT_RUNNING_REPLY = "(model not running)";

// One request as the router sees it (the HTTP layer's request: method,
// target, Host, Origin, body).
using WebRequest = HttpRequest;

// One answer, before the HTTP layer adds its status line and headers.
using WebResponse = HttpAnswer;

// A request that gets no answer: its connection is closed and the message
// goes to standard error.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the web server needs of the outside world; tests replace parts of it.
// A member left empty is the real thing (see complete()).
struct WebRuntime {
  // Its wall clock gives event times.
  Clocks clocks;
  // What each launch's model host reaches the outside world through; its
  // launch left empty is the governed launch over the options' database.
  HostRuntime host;
  // Reads the model a launch names before anything running is stopped;
  // throws when it is no readable GGUF file (read_meta).
  std::function<void(const std::filesystem::path& model)> check_model;
  // POSTs a JSON body to the model (http_post_json).
  std::function<HttpResponse(const std::string& url, const std::string& body,
                             std::chrono::milliseconds timeout, const HttpHeaders& headers,
                             std::size_t max_body)>
      post;
  // POSTs a JSON body to the model and hands on its answer as it streams
  // (http_post_json_stream).
  std::function<HttpResponse(const std::string& url, const std::string& body,
                             std::chrono::milliseconds timeout, const HttpHeaders& headers,
                             const std::function<bool(std::string_view)>& on_data, std::size_t max_error_body)>
      post_stream;
  // Handed to every watchdog; its empty members are real (see watchdog.h).
  WatchdogRuntime watchdog;

  // `rt` with each empty function replaced by the real one (the host's
  // launch is completed by the host itself).
  static WebRuntime complete(WebRuntime rt);
};

// How the web server runs; the defaults are what the programs use.
struct WebOptions {
  // The configuration database the real launch uses and the recent models
  // are read from; empty: DB_PATH().
  std::filesystem::path db;
  // The first port a launch tries (each further attempt takes the next one
  // up); nothing: a block of free loopback ports found afresh for each launch
  // (free_loopback_port_block), as the command line does.
  std::optional<int> launch_base_port;
  // How long a stopped server gets to end before it is killed.
  std::chrono::milliseconds stop_grace = SERVING_STOP_GRACE;
  // The owner's secret the door asks for on /api/...; empty: random_secret().
  std::string admin_token;
  // Where this run keeps its secrets while it serves: each server's per-run
  // key file and the instance record (instances.h) that holds the admin
  // token for `kelmarin ps` and `kelmarin stop`; empty: kelmarin_runtime_dir().
  std::filesystem::path run_dir;
};

// LLAMA_SERVER when it is set and not empty, else "llama-server", as the
// environment says now.
std::string initial_server_path();

// STATE and what the threads that touch it share; defined in web.cpp.
struct WebState;

class WebServer {
 public:
  // Serves on 127.0.0.1:`port` once run() is called (0: a port the system
  // picks; port() tells which once bound). `server` is STATE's llama-server
  // path, initial_server_path() when absent. Nothing runs until run().
  explicit WebServer(int port = WEB_DEFAULT_PORT, std::optional<std::string> server = std::nullopt,
                     WebOptions options = {}, WebRuntime runtime = {});

  // Stops a watchdog still recorded (without waiting long for its thread).
  // Servers still running are the business of run()'s clean-up or of
  // end_all_processes().
  ~WebServer();

  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // The answer to one request, with no socket involved. Blocks for as long
  // as the route takes: a launch for minutes, a chat up to CHAT_TIMEOUT.
  // Throws BadRequest for a request that gets no answer.
  WebResponse handle(const WebRequest& request);

  // Binds 127.0.0.1:port (so it can bind again right after an earlier run),
  // writes the instance record, then prints "Kelmarin UI -> {ui_url()}" with
  // the port bound, and serves until stop() (or `kelmarin stop`). Then, and also when the port cannot be bound,
  // cleans up: the recorded model is stopped (its watchdog first, then its
  // servers with the grace and a kill) and run() returns once every server
  // of ours is gone; a launch that finishes afterwards is not recorded (its
  // server is stopped). A bind failure is then thrown as
  // std::runtime_error("cannot serve on 127.0.0.1:{port}: {reason}").
  // REQUIRES: called once.
  void run();

  // Makes run() stop serving and clean up; returns at once. Before run() it
  // makes run() clean up without serving. Safe from any thread, also from an
  // interrupt's thread.
  void stop();

  // The port given, or the one bound once run() has bound it.
  int port() const;

  // The owner's admin token, and the page's address that carries it:
  // "http://127.0.0.1:{port()}/?token={token}".
  const std::string& admin_token() const;
  std::string ui_url() const;

  // The port chat and the state answer use: the watchdog's port while a
  // watchdog is recorded and has not stopped (it follows the server across
  // restarts), else STATE's port; nothing when neither is known.
  std::optional<int> current_port() const;

  // STATE's llama-server path.
  std::string server() const;

  // Why the llama-server path is only a guess (the desktop launcher could not
  // provide one), for the page to show; "" (the start) for nothing to say.
  void set_server_warning(std::string warning);

  // The report of the last launch that produced one (no route returns it).
  std::optional<Json> report() const;

 private:
  std::shared_ptr<WebState> state_;
  // The transport; its request threads co-own STATE through the web UI's
  // handler.
  std::unique_ptr<FrontDoor> door_;
  std::atomic<bool> stopped_{false};
  Mutex run_mu_;
  bool ran_ GUARDED_BY(run_mu_) = false;
};

// Runs the web UI on 127.0.0.1:`port`, in a run folder (secrets.h) of its
// own, until the process is interrupted or
// the page quits, then cleans up (run()), asks every server this process
// started to end (end_all_processes()) and ends the program as
// interrupt_policy.h says (0 once serving): request threads still busy (a
// launch, a chat) end with the program. It watches the interrupts itself
// (program_interrupts().watch()); a caller that starts threads first (the
// desktop launcher's browser timer) calls that before them. `server` is STATE's llama-server path;
// the desktop launcher passes the one it provisioned, the stand-alone command
// leaves it to initial_server_path(). `server_warning` goes to
// set_server_warning; `admin_token` is the owner's (WebOptions), which the
// desktop launcher makes to open the page with.
// Returns only by throwing, when the port cannot be bound: std::runtime_error
// with the message, after the same clean-up.
[[noreturn]] void web_main(int port = WEB_DEFAULT_PORT, std::optional<std::string> server = std::nullopt,
                           std::string server_warning = "", std::string admin_token = "");

// The page's chat requests, shared with the other front ends that serve it:
// the OpenAI-style message list a chat request's body asks for (its
// "messages", else one user message of its "message"; throws BadRequest when
// "messages" is not a list), and the text a piece of a streamed answer adds
// (its choices[0].delta.content; "" when it has none).
Json chat_messages(const Json& body);
std::string delta_of(const Json& chunk);

// Reads a streamed chat answer's server-sent events as they come, piece by
// piece (what a streaming request hands its callback), and passes each text
// the model adds to `delta`. read() answers false once `delta` did (the page
// is gone), so the request ends; page_gone() tells it afterwards. Throws past
// MAX_CHAT_ANSWER_BYTES, and for a data line that is not JSON.
class ChatEventReader {
 public:
  explicit ChatEventReader(std::function<bool(const std::string& text)> delta) : delta_(std::move(delta)) {}
  bool read(std::string_view piece);
  bool page_gone() const { return page_gone_; }

 private:
  std::function<bool(const std::string&)> delta_;
  std::string pending_;
  std::size_t total_ = 0;
  bool page_gone_ = false;
};

// "http://127.0.0.1:{port}/?token={token}": the page's address for the owner.
std::string web_ui_url(int port, const std::string& token);

// The stand-alone command `kelmarin-web [PORT]`. Returns the exit status: 2
// when PORT is not a whole number, 1 when the port cannot be bound (the
// message on standard error); otherwise it ends as web_main() does.
int web_cli_main(int argc, char** argv);

}  // namespace kelmarin
