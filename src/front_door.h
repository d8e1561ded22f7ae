// The front door: Kelmarin's own OpenAI endpoint, on a port that never moves,
// in front of the llama-servers it runs on private loopback ports. Clients
// (editors, agents, chat front ends, scripts) talk to the door; the door holds
// their requests while a server boots or restarts, relays them with the
// server's per-run key, streams answers back as they come, and guards the
// whole of it.
//
// Port: bind() takes the port the user named, and fails when it is taken,
// naming the program that holds it when the system shows it; with none named
// it takes the first free port from the default up. After that the port never
// changes for the door's life, whatever happens behind it.
//
// Routes (the path is the target without its query):
//   GET  /health        200 {"status": "ok"} while every model is ready, else
//                       503 {"status": STATE, "error": ...}; open to all
//   GET  /v1/models     the models: {"object": "list", "data": [{"id",
//                       "object": "model", "created", "owned_by", "state",
//                       "context"}]}, and "status" ("loaded", "loading" or
//                       "available") where models load on demand, with
//                       "footprint_mib" and "footprint" ("measured" or
//                       "estimated") where the backend knows it
//   GET  /metrics       Prometheus text (door_metrics.h)
//   /kelmarin/status    GET, the owner's: {"pid", "endpoint", "uptime_s",
//                       "models": [{"name", "state", "context", "boots",
//                       "restarts", "rung", "in_flight", "waiting"}]}, and
//                       "footprint_mib", "footprint_measured", "idle_s" when known
//   /kelmarin/stop      POST, the owner's: on_stop(), then 202 {"stopping": true}
//   /kelmarin/unload    POST {"model": NAME}, the owner's: Backend::unload(NAME)
//                       (a name, alias or path); 200 {"unloaded": NAME} when
//                       it was idle, 202 {"draining": NAME} when it has
//                       requests in flight (it is unloaded once they end),
//                       404 when no such model is loaded, 409 where models
//                       are not loaded on demand, 400 for a body without a
//                       model (unload_answer)
//   /, /favicon.ico, /api/...
//                       the web UI (options.ui), when there is one; /api/...
//                       is the owner's (the page and its icon are open). "/?token=T" with the owner's token
//                       sets it as an HttpOnly, SameSite=Strict cookie and
//                       sends the browser on to the address without it (303)
//   anything else       relayed unchanged to the model's server: method,
//                       target, headers and body, but for the client's
//                       credentials (Authorization, X-Api-Key, Cookie), which
//                       are dropped, and the server's key, which is added
//
// Guards, in this order (door_guard.h):
//   Host     allowed, or absent (an HTTP/1.0 client): else 403
//   Origin   a preflight (OPTIONS with Access-Control-Request-Method) from
//            the door's own or a trusted origin gets 204 with exactly the
//            method and headers asked; from any other origin 403. Other
//            requests from a foreign origin get 403 unless they are a GET or
//            HEAD, which pass without CORS headers (the browser then keeps
//            the answer from the page). A trusted origin's requests get
//            Access-Control-Allow-Origin with their origin.
//   key      with an API key set, everything but /health, the web UI's page
//            and the owner's routes needs it ("Authorization: Bearer KEY" or
//            "X-Api-Key: KEY"); a wrong or missing one gets 401 with
//            "WWW-Authenticate: Bearer"
//   owner    the owner's routes need the admin token (Bearer, or the cookie),
//            from no origin or the door's own; from a peer beyond loopback
//            also the API key (as X-Api-Key, or as Bearer when the token
//            comes in the cookie). Else 401
// Errors are OpenAI-style: {"error": {"message", "type", "code"}}.
//
// Relaying: a request waits for its model's server up to load_timeout, then
// gets 503 with Retry-After. A request whose server is unreachable (it died
// before anyone noticed) waits for the next one the same way. A server that
// dies or is replaced while it answers: 502 before the answer began; in a
// stream of server-sent events one "event: error" with the OpenAI-style
// error, and the stream ends; in any other body the connection closes. A
// server silent for upstream_silence: 504. A client that leaves ends the
// exchange and closes the server's connection, so llama-server stops that
// generation and frees its slot. Streamed bodies go on piece by piece as they
// come, holding one piece at a time: a slow client slows the server down
// instead of filling memory. Bodies over body_limit get 413; slow clients
// are closed by io_timeout; at most max_connections are open (util/http_server.h).
//
// The door writes no request log; error lines never hold a key or token.
//
// Threads: serve() runs on its caller's thread and every connection on one of
// its own; stop(), port(), handle() and the accessors are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "instances.h"
#include "llama_server.h"
#include "upstream.h"
#include "version.h"
#include "util/http_server.h"

namespace kelmarin {

// Ports tried from the default when none is named.
inline constexpr int FRONT_DOOR_PORT_TRIES = 100;
// How long a request waits for its model's server to be ready.
inline constexpr std::chrono::minutes LOAD_TIMEOUT{10};
inline constexpr std::size_t DOOR_BODY_LIMIT = 32 << 20;
// How long a client may take to deliver its request, and to take each piece
// of the answer.
inline constexpr std::chrono::seconds DOOR_IO_TIMEOUT{30};
// How long a kept-alive client connection may wait for its next request.
inline constexpr std::chrono::seconds DOOR_IDLE_TIMEOUT{15};
inline constexpr std::size_t DOOR_MAX_CONNECTIONS = 512;
// How long a model's server may stay silent in the middle of an answer: a
// long prompt on a CPU takes minutes before its first token.
inline constexpr std::chrono::minutes UPSTREAM_SILENCE{10};
// How often a request in flight looks whether its server is still the one.
inline constexpr std::chrono::milliseconds LEASE_CHECK{250};
// The Retry-After of a 503.
inline constexpr std::chrono::seconds RETRY_AFTER{5};
// Answers up to this size are relayed in one piece; larger ones stream.
inline constexpr std::size_t WHOLE_ANSWER_BYTES = 1 << 20;

struct FrontDoorOptions {
  std::string address = "127.0.0.1";  // --listen
  std::optional<int> port;            // --port; nothing: the first free from default_port
  int default_port = LLAMA_SERVER_DEFAULT_PORT;
  int port_tries = FRONT_DOOR_PORT_TRIES;
  std::vector<std::string> allow_hosts;    // --allow-host
  std::vector<std::string> allow_origins;  // --allow-origin
  std::optional<std::string> api_key;      // see listen_key() in secrets.h
  std::string admin_token;                 // the owner's; REQUIRED: not empty
  std::chrono::milliseconds load_timeout = LOAD_TIMEOUT;
  std::size_t body_limit = DOOR_BODY_LIMIT;
  std::chrono::milliseconds io_timeout = DOOR_IO_TIMEOUT;
  std::chrono::milliseconds idle_timeout = DOOR_IDLE_TIMEOUT;
  std::size_t max_connections = DOOR_MAX_CONNECTIONS;
  std::chrono::milliseconds upstream_silence = UPSTREAM_SILENCE;
  std::chrono::milliseconds lease_check = LEASE_CHECK;
  // The web UI's routes ("/" and "/api/..."); none when empty.
  HttpHandler ui;
  // What a request for the web UI's routes gets when the Host or Origin
  // guard refuses it, in the web UI's own words; the door's 403 when empty.
  std::optional<HttpAnswer> ui_forbidden;
  // The origin of a web UI served elsewhere, trusted like allow_origins.
  std::optional<std::string> ui_origin;
  // POST /kelmarin/stop: the owner ends serving as Ctrl-C would. Called on
  // the request's thread; must not block.
  std::function<void()> on_stop;
  // Where error lines go (one line each, no new line); standard error when
  // empty.
  std::function<void(const std::string& line)> log;
  // What the door calls itself in those lines, and the Server header of its
  // answers: a door in front of the web UI keeps the web UI's own.
  std::string name = "front door";
  std::string server_header = std::string("kelmarin/") + KELMARIN_VERSION;
};

// bind()'s failure when the port named is taken; what() is the door's text,
// cause() the HTTP layer's ("cannot serve on {address}:{port}: {reason}"), for
// a front end that words it as it always has.
class PortTaken : public std::runtime_error {
 public:
  PortTaken(const std::string& message, std::string cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

class FrontDoor {
 public:
  // Nothing is bound until bind() or serve(). Throws std::invalid_argument
  // when admin_token is empty.
  FrontDoor(FrontDoorOptions options, std::shared_ptr<Backend> backend);
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Takes the port (see the note at the top). Throws PortTaken:
  // "port {port} is taken by {holder}; `kelmarin ps` lists Kelmarin's own
  // servers" (without "by {holder}" when it cannot be found); std::runtime_error: "no free port
  // from {first} to {last} on {address}", or the bind's own failure.
  // REQUIRES: called at most once, before serve().
  void bind();
  int port() const;
  // The OpenAI base address clients use: "http://{host}:{port}/v1", the host
  // being the bound address (127.0.0.1 for 0.0.0.0, [::1] for ::).
  std::string endpoint() const;

  // This process's record for other terminals (`kelmarin ps`, `kelmarin
  // stop`, instances.h): the door's address, port, endpoint and admin token,
  // `model` ("" for several), started now. REQUIRES: bound.
  InstanceRecord instance_record(std::string model) const;

  // Binds when bind() has not run, then serves until stop().
  void serve();
  // Makes serve() return; safe from any thread.
  void stop();

  // The answer to one request (what serve() does for each). Blocks for as
  // long as the request is held and relayed; throws for a request that gets
  // no answer (its client left).
  HttpAnswer handle(const HttpRequest& request);

  // The /metrics text and the /kelmarin/status object, as they are now.
  std::string metrics_text() const;
  std::string status_json() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The answer to a request to unload the model its JSON body names
// ({"model": NAME}), as /kelmarin/unload gives it; a web UI's own unload route
// answers the same.
HttpAnswer unload_answer(Backend& backend, std::string_view body);

// A bound door serving on a thread of its own for as long as this lives: it
// answers while the process launches, serves and stops its models. The
// destructor stops the door and joins the thread. A failure that ends
// serve() is one line on standard error, naming `program`.
class FrontDoorThread {
 public:
  FrontDoorThread(FrontDoor& door, std::string program);
  ~FrontDoorThread();
  FrontDoorThread(const FrontDoorThread&) = delete;
  FrontDoorThread& operator=(const FrontDoorThread&) = delete;

 private:
  FrontDoor& door_;
  const std::string program_;
  std::thread thread_;
};

}  // namespace kelmarin
