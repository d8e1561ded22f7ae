#include "front_door.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "door_guard.h"
#include "door_metrics.h"
#include "util/json.h"
#include "util/peer_process.h"
#include "util/process.h"
#include "util/socket_wait.h"
#include "util/text.h"
#include "util/thread_name.h"
#include "util/upstream_client.h"
#include "version.h"

namespace kelmarin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
// What a handler throws for a client that left: its connection just closes,
// without an error line.
constexpr std::string_view CLIENT_LEFT = "the client left";
constexpr std::string_view ADMIN_COOKIE = "kelmarin_admin_";
constexpr std::string_view CONTROL_PREFIX = "/kelmarin/";

// The routes /metrics names; any other path counts as "other", so clients
// cannot grow the metrics without bound.
constexpr std::string_view KNOWN_ROUTES[] = {
    "/v1/chat/completions", "/v1/completions", "/v1/embeddings", "/v1/models", "/v1/messages", "/v1/rerank",
    "/health",              "/metrics",        "/completion",    "/completions", "/chat/completions",
    "/embedding",           "/embeddings",     "/infill",        "/rerank",      "/tokenize",
    "/detokenize",          "/slots",          "/props",         "/models"};

std::string_view metrics_route(std::string_view path) {
  for (std::string_view r : KNOWN_ROUTES)
    if (path == r) return r;
  return "other";
}

std::string error_json(std::string_view message, std::string_view type, const Json& code) {
  Json e = Json::object();
  e["message"] = std::string(message);
  e["type"] = std::string(type);
  e["code"] = code;
  return dump_json(Json{{"error", e}});
}

HttpAnswer error_answer(int status, std::string_view message, std::string_view type, const Json& code) {
  HttpAnswer a;
  a.status = status;
  a.content_type = JSON_TYPE;
  a.body = error_json(message, type, code);
  return a;
}

HttpAnswer unauthorized(std::string_view message) {
  HttpAnswer a = error_answer(401, message, "authentication_error", "invalid_api_key");
  a.headers.emplace_back("WWW-Authenticate", "Bearer");
  return a;
}

HttpAnswer unavailable(std::string_view message) {
  HttpAnswer a = error_answer(503, message, "unavailable_error", 503);
  a.headers.emplace_back("Retry-After", std::to_string(RETRY_AFTER.count()));
  return a;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Header lines of the client's that never reach the model's server: those
// of this hop and of the framing (the door makes its own), and the client's
// credentials (the door's key is not the server's).
bool dropped_on_relay(std::string_view name) {
  static constexpr std::string_view DROPPED[] = {
      "host",   "connection",    "keep-alive",          "proxy-connection", "te",     "trailer",
      "upgrade", "transfer-encoding", "content-length", "expect",           "authorization",
      "proxy-authorization", "x-api-key", "cookie", "origin"};
  for (std::string_view d : DROPPED)
    if (iequal(name, d)) return true;
  return false;
}

// %XX decoding of a query parameter's value ("+" is a blank).
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The figures an answer's JSON gives for /metrics.
struct Usage {
  std::optional<std::int64_t> prompt;
  std::optional<std::int64_t> generated;
  std::optional<double> rate;  // llama-server's own tokens per second
};

// Where the JSON value that begins at `at` ends (one past it), or npos when
// the text ends first. Only strings and nesting are followed: the value is
// not checked.
std::size_t skip_json_value(std::string_view text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return std::string_view::npos;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of the object or array around it
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return depth == 0 ? text.size() : std::string_view::npos;
}

// The text of the object that is the member `key` of the JSON object `text`
// itself (not of one nested in it), found without building the document:
// the client waits while the door reads an answer, and needs none of it but
// these few figures.
std::optional<std::string_view> member_object(std::string_view text, std::string_view key) {
  constexpr std::string_view BLANK = " \t\n\r";
  std::optional<std::string_view> found;
  std::size_t i = text.find_first_not_of(BLANK);
  if (i == std::string_view::npos || text[i] != '{') return std::nullopt;
  i = text.find_first_not_of(BLANK, i + 1);
  if (i != std::string_view::npos && text[i] == '}') return std::nullopt;
  for (;;) {
    if (i == std::string_view::npos || text[i] != '"') return std::nullopt;
    const std::size_t name_end = skip_json_value(text, i);
    if (name_end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i + 1, name_end - i - 2);
    i = text.find_first_not_of(BLANK, name_end);
    if (i == std::string_view::npos || text[i] != ':') return std::nullopt;
    i = text.find_first_not_of(BLANK, i + 1);
    if (i == std::string_view::npos) return std::nullopt;
    const std::size_t value_end = skip_json_value(text, i);
    if (value_end == std::string_view::npos || value_end == i) return std::nullopt;
    if (name == key && text[i] == '{') found = text.substr(i, value_end - i);
    i = text.find_first_not_of(BLANK, value_end);
    if (i == std::string_view::npos) return std::nullopt;
    if (text[i] == '}') break;  // the object's end: nothing may follow
    if (text[i] != ',') return std::nullopt;
    i = text.find_first_not_of(BLANK, i + 1);
  }
  if (text.find_first_not_of(BLANK, i + 1) != std::string_view::npos) return std::nullopt;
  return found;
}

void read_usage(std::string_view json_text, Usage& out) {
  if (json_text.find("\"usage\"") != std::string_view::npos) {
    if (const auto text = member_object(json_text, "usage")) {
      const Json u = Json::parse(*text, nullptr, false);
      if (const auto p = u.find("prompt_tokens"); u.is_object() && p != u.end() && p->is_number_integer())
        out.prompt = p->get<std::int64_t>();
      if (const auto c = u.find("completion_tokens"); u.is_object() && c != u.end() && c->is_number_integer())
        out.generated = c->get<std::int64_t>();
    }
  }
  if (json_text.find("\"timings\"") != std::string_view::npos) {
    if (const auto text = member_object(json_text, "timings")) {
      const Json t = Json::parse(*text, nullptr, false);
      if (const auto r = t.find("predicted_per_second");
          t.is_object() && r != t.end() && r->is_number() && r->get<double>() > 0)
        out.rate = r->get<double>();
    }
  }
}

// Follows a stream of server-sent events as it passes: when the first event
// came, how many, the usage the last ones carry, and whether the bytes so far
// end between two events (so an error event can be added cleanly).
class EventScan {
 public:
  void feed(std::string_view piece, Clock::time_point now) {
    for (std::size_t at = 0; at < piece.size();) {
      const auto nl = piece.find('\n', at);
      const auto part = piece.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (line_.size() + part.size() <= LINE_LIMIT) line_.append(part);
      else overflow_ = true;
      if (nl == std::string_view::npos) break;
      line_done(now);
      at = nl + 1;
    }
    tail_.append(piece.substr(piece.size() > TAIL ? piece.size() - TAIL : 0));
    if (tail_.size() > TAIL) tail_.erase(0, tail_.size() - TAIL);
  }
  // Whether the bytes so far end where a new event may begin.
  bool between_events() const {
    const std::string_view t = tail_;
    return t.empty() || t.ends_with("\n\n") || t.ends_with("\r\n\r\n") || t.ends_with("\r\r");
  }

  std::size_t events = 0;
  std::optional<Clock::time_point> first, last;
  Usage usage;

 private:
  static constexpr std::size_t LINE_LIMIT = 1 << 20;
  static constexpr std::size_t TAIL = 4;

  void line_done(Clock::time_point now) {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!overflow_ && starts_with(line, "data:")) {
      const std::string payload = trim(line.substr(5));
      if (payload != "[DONE]") {
        ++events;
        if (!first) first = now;
        last = now;
        read_usage(payload, usage);
      }
    }
    line_.clear();
    overflow_ = false;
  }

  std::string line_;
  bool overflow_ = false;
  std::string tail_;
};

// The error a relay ends with, as an OpenAI-style error and its status.
struct RelayFailure {
  int status;
  std::string message;
};

RelayFailure failure_of(const UpstreamError& e) {
  switch (e.kind()) {
    case UpstreamError::Kind::TimedOut:
      return {504, "the model's server did not answer in time"};
    case UpstreamError::Kind::Malformed:
      return {502, "the model's server sent a malformed answer"};
    case UpstreamError::Kind::Abandoned:
      return {502, "the model's server was restarted while it answered; send the request again"};
    default:
      return {502, "the model's server ended while it answered; send the request again"};
  }
}

}  // namespace

HttpAnswer unload_answer(Backend& backend, std::string_view body) {
  const Json j = Json::parse(body, nullptr, false);
  const auto model = j.is_object() ? j.find("model") : j.end();
  if (!j.is_object() || model == j.end() || !model->is_string() || model->get<std::string>().empty())
    return error_answer(400, "the body names no model: {\"model\": NAME}", "invalid_request_error", 400);
  const std::string name = model->get<std::string>();
  HttpAnswer a;
  a.content_type = JSON_TYPE;
  switch (backend.unload(name)) {
    case UnloadResult::Unloaded:
      a.body = dump_json(Json{{"unloaded", name}});
      return a;
    case UnloadResult::Draining:
      a.status = 202;
      a.body = dump_json(Json{{"draining", name}});
      return a;
    case UnloadResult::NotLoaded:
      return error_answer(404, "the model '" + name + "' is not loaded", "invalid_request_error", "model_not_loaded");
    case UnloadResult::Unsupported:
      break;
  }
  return error_answer(409, "this server does not unload models on demand; `kelmarin stop` ends it",
                      "invalid_request_error", "unload_unsupported");
}

struct FrontDoor::Impl : std::enable_shared_from_this<FrontDoor::Impl> {
  Impl(FrontDoorOptions o, std::shared_ptr<Backend> b)
      : options(std::move(o)),
        backend(std::move(b)),
        admin(options.admin_token),
        started(std::chrono::system_clock::now()) {
    if (options.api_key && !options.api_key->empty()) key.emplace(*options.api_key);
    rules.bound_address = options.address;
    rules.allow_hosts = options.allow_hosts;
    rules.allow_origins = options.allow_origins;
    if (options.ui_origin) rules.allow_origins.push_back(*options.ui_origin);
    beyond_loopback = !is_loopback_address(options.address);
  }

  const FrontDoorOptions options;
  const std::shared_ptr<Backend> backend;
  GuardRules rules;  // its port is set once bound, before serving
  const Secret admin;
  std::optional<Secret> key;
  bool beyond_loopback = false;
  const std::chrono::system_clock::time_point started;
  std::atomic<int> port{0};
  UpstreamPool pool;
  DoorMetrics metrics;
  std::unique_ptr<HttpServer> server;
  std::mutex server_mu;  // guards `server` against stop() from another thread

  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
      return;
    }
    std::cerr << line + "\n" << std::flush;
  }

  std::string cookie_name() const { return std::string(ADMIN_COOKIE) + std::to_string(port.load()); }

  std::string single_model_name() const {
    const auto models = backend->models();
    return models.size() == 1 ? models.front().name : "";
  }

  bool ui_path(std::string_view path) const {
    // The browser asks for the page's icon on its own: the web UI answers it
    // (it has none) rather than the model, which may be minutes away.
    return options.ui && (path == "/" || path == "/favicon.ico" || starts_with(path, "/api/"));
  }

  // A refusal by the Host or Origin guard: on the web UI's routes in the web
  // UI's own words, when it has them.
  HttpAnswer forbidden(std::string_view path, const std::string& message) const {
    if (options.ui_forbidden && ui_path(path)) return *options.ui_forbidden;
    return error_answer(403, message, "forbidden", 403);
  }

  // ---- the owner's routes -----------------------------------------------------

  // nullopt: allowed; else the refusal.
  std::optional<HttpAnswer> check_owner(const HttpRequest& req, OriginKind origin) const {
    if (origin != OriginKind::Absent && origin != OriginKind::Own)
      return error_answer(403, "the owner's routes take no requests from other sites' pages", "forbidden", 403);
    const auto bearer = bearer_token(req.headers);
    const auto cookie = cookie_value(req.headers, cookie_name());
    const bool by_bearer = bearer && admin.matches(*bearer);
    const bool by_cookie = cookie && admin.matches(*cookie);
    if (!by_bearer && !by_cookie) return unauthorized("this route needs the token of the user who started Kelmarin");
    if (beyond_loopback && key && !(req.client_socket && socket_peer_is_loopback(*req.client_socket))) {
      const auto given = header_value(req.headers, "x-api-key");
      const bool key_ok = (given && key->matches(*given)) || (by_cookie && bearer && key->matches(*bearer));
      if (!key_ok) return unauthorized("from beyond this machine the owner's routes need the API key as well");
    }
    return std::nullopt;
  }

  HttpAnswer control(const HttpRequest& req, std::string_view path) {
    if (path == "/kelmarin/status" && (req.method == "GET" || req.method == "HEAD")) {
      HttpAnswer a;
      a.content_type = JSON_TYPE;
      a.body = status_json();
      return a;
    }
    if (path == "/kelmarin/stop" && req.method == "POST") {
      if (options.on_stop) options.on_stop();
      HttpAnswer a;
      a.status = 202;
      a.content_type = JSON_TYPE;
      a.body = R"({"stopping": true})";
      return a;
    }
    if (path == "/kelmarin/unload" && req.method == "POST") return unload_answer(*backend, req.body);
    return error_answer(404, "no such route", "not_found_error", 404);
  }

  // "/?token=T": the owner's token becomes a cookie, and leaves the address.
  std::optional<HttpAnswer> token_exchange(const HttpRequest& req, std::string_view path, std::string_view query) {
    std::optional<std::string> token;
    std::vector<std::string> rest;
    for (const std::string& param : split(query, '&')) {
      if (starts_with(param, "token="))
        token = url_decode(std::string_view(param).substr(6));
      else if (!param.empty())
        rest.push_back(param);
    }
    if (!token || req.method != "GET") return std::nullopt;
    if (!admin.matches(*token))
      return error_answer(403, "this address's token is not the owner's; open the address Kelmarin printed",
                          "forbidden", 403);
    HttpAnswer a;
    a.status = 303;
    a.content_type = "text/plain; charset=utf-8";
    a.headers = {{"Location", std::string(path) + (rest.empty() ? "" : "?" + join(rest, "&"))},
                 {"Set-Cookie", cookie_name() + "=" + *token + "; HttpOnly; SameSite=Strict; Path=/"},
                 {"Cache-Control", "no-store"},
                 {"Referrer-Policy", "no-referrer"}};
    return a;
  }

  // ---- the door's own answers ---------------------------------------------------

  HttpAnswer health() const {
    const auto models = backend->models();
    HttpAnswer a;
    a.content_type = JSON_TYPE;
    for (const auto& m : models) {
      if (m.state == ModelState::Ready || m.residency == "available") continue;
      a.status = 503;
      Json j = Json::object();
      j["status"] = std::string(state_name(m.state));
      j["error"] = "the model " + m.name + " is " + std::string(state_name(m.state));
      a.body = dump_json(j);
      return a;
    }
    if (models.empty()) {
      a.status = 503;
      a.body = R"({"status": "stopped", "error": "no model is served"})";
      return a;
    }
    a.body = R"({"status": "ok"})";
    return a;
  }

  HttpAnswer list_models() const {
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    Json data = Json::array();
    for (const auto& m : backend->models()) {
      Json e = Json::object();
      e["id"] = m.name;
      e["object"] = "model";
      e["created"] = created;
      e["owned_by"] = "kelmarin";
      e["state"] = std::string(state_name(m.state));
      e["context"] = m.context ? Json(*m.context) : Json(nullptr);
      if (m.residency) e["status"] = *m.residency;
      if (m.footprint_bytes) {
        e["footprint_mib"] = std::llround(static_cast<double>(*m.footprint_bytes) / (1024.0 * 1024.0));
        e["footprint"] = m.footprint_measured ? "measured" : "estimated";
      }
      data.push_back(std::move(e));
    }
    HttpAnswer a;
    a.content_type = JSON_TYPE;
    a.body = dump_json(Json{{"object", "list"}, {"data", data}});
    return a;
  }

  std::string status_json() const {
    Json models = Json::array();
    for (const auto& m : backend->models()) {
      // What runs: a catalogue's model that is not loaded is no part of it.
      if (m.residency == "available") continue;
      Json e = Json::object();
      e["name"] = m.name;
      e["state"] = std::string(state_name(m.state));
      e["context"] = m.context ? Json(*m.context) : Json(nullptr);
      e["boots"] = m.boots;
      e["restarts"] = m.restarts;
      e["rung"] = m.rung ? Json(*m.rung) : Json(nullptr);
      e["in_flight"] = m.in_flight;
      e["waiting"] = m.waiting;
      e["footprint_mib"] = m.footprint_bytes
                               ? Json(std::llround(static_cast<double>(*m.footprint_bytes) / (1024.0 * 1024.0)))
                               : Json(nullptr);
      e["footprint_measured"] = m.footprint_measured;
      e["idle_s"] = m.idle ? Json(round_to(std::chrono::duration<double>(*m.idle).count(), 1)) : Json(nullptr);
      models.push_back(std::move(e));
    }
    Json j = Json::object();
    j["pid"] = current_process_id();
    j["endpoint"] = endpoint();
    j["uptime_s"] = round_to(std::chrono::duration<double>(std::chrono::system_clock::now() - started).count(), 1);
    j["version"] = KELMARIN_VERSION;
    j["models"] = std::move(models);
    return dump_json(j);
  }

  std::string endpoint() const {
    std::string host = options.address;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port.load()) + "/v1";
  }

  // ---- relaying -------------------------------------------------------------------

  std::string model_of(const HttpRequest& req) const {
    if (!backend->routes_by_model() || req.body.empty()) return "";
    const Json j = Json::parse(req.body, nullptr, false);
    if (!j.is_object()) return "";
    const auto m = j.find("model");
    return m != j.end() && m->is_string() ? m->get<std::string>() : "";
  }

  HttpAnswer relay(const HttpRequest& req, std::string& model_label) {
    const auto arrived = Clock::now();
    const auto deadline = arrived + options.load_timeout;
    const std::optional<std::uintptr_t> client = req.client_socket;
    const auto client_gone = [client] { return client && peek_socket(*client) == SocketPeek::Closed; };
    const std::string wanted = model_of(req);

    std::vector<HttpField> headers;
    headers.reserve(req.headers.size() + 1);
    for (const auto& f : req.headers)
      if (!dropped_on_relay(f.first)) headers.push_back(f);
    const std::size_t key_at = headers.size();

    std::uint64_t min_generation = 0;
    for (;;) {
      AcquireResult got = backend->acquire(wanted, deadline, client_gone, min_generation);
      switch (got.kind) {
        case AcquireResult::Kind::Leased:
          break;
        case AcquireResult::Kind::Cancelled:
          throw std::runtime_error(std::string(CLIENT_LEFT));
        case AcquireResult::Kind::Stopped:
          return unavailable("no model is served now");
        case AcquireResult::Kind::UnknownModel: {
          model_label = "";
          HttpAnswer a = error_answer(404,
                                      "the model '" + wanted + "' does not exist; the models are: " + join(got.known, ", "),
                                      "invalid_request_error", "model_not_found");
          return a;
        }
        case AcquireResult::Kind::TimedOut:
          return unavailable("the model is still " + std::string(state_name(got.state)) + "; try again shortly");
      }
      auto lease = std::make_shared<UpstreamLease>(std::move(*got.lease));
      model_label = lease->model();
      const auto& target = lease->target();
      headers.resize(key_at);
      if (!target.key.empty()) headers.emplace_back("Authorization", "Bearer " + target.key);

      UpstreamWatch watch;
      watch.client = client;
      watch.check = options.lease_check;
      watch.silence = options.upstream_silence;
      watch.abandon = [lease] { return lease->lost(); };
      auto exchange = std::make_shared<UpstreamExchange>(pool, target.port, watch);
      UpstreamHead head;
      try {
        head = exchange->send({req.method, req.target, &headers, req.body});
      } catch (const UpstreamError& e) {
        if (e.kind() == UpstreamError::Kind::ClientGone) throw std::runtime_error(std::string(CLIENT_LEFT));
        if (e.kind() == UpstreamError::Kind::Unreachable) {
          // Nothing was sent: the request waits for the next server.
          backend->unreachable(*lease);
          min_generation = target.generation + 1;
          continue;
        }
        const auto f = failure_of(e);
        return error_answer(f.status, f.message, "server_error", f.status);
      }
      return answer(std::move(head), std::move(exchange), std::move(lease), arrived);
    }
  }

  HttpAnswer answer(UpstreamHead head, std::shared_ptr<UpstreamExchange> exchange,
                    std::shared_ptr<UpstreamLease> lease, Clock::time_point arrived) {
    HttpAnswer a;
    a.status = head.status;
    a.content_type = std::move(head.content_type);
    a.headers = std::move(head.headers);
    a.headers.erase(std::remove_if(a.headers.begin(), a.headers.end(),
                                   [](const HttpField& f) {
                                     return starts_with(to_lower(f.first), "access-control-") ||
                                            iequal(f.first, "server") || iequal(f.first, "date") ||
                                            is_security_header(f.first);
                                   }),
                    a.headers.end());
    const bool events = starts_with(to_lower(a.content_type), "text/event-stream");
    const std::string model = lease->model();
    if (!events && head.content_length && *head.content_length <= WHOLE_ANSWER_BYTES) {
      try {
        a.body = exchange->rest(WHOLE_ANSWER_BYTES);
      } catch (const UpstreamError& e) {
        if (e.kind() == UpstreamError::Kind::ClientGone) throw std::runtime_error(std::string(CLIENT_LEFT));
        const auto f = failure_of(e);
        return error_answer(f.status, f.message, "server_error", f.status);
      }
      exchange.reset();  // the connection goes back to the pool
      lease.reset();
      if (a.status == 200) {
        Usage usage;
        read_usage(a.body, usage);
        record_usage(model, usage, std::nullopt);
      }
      return a;
    }
    // The stream runs after handle() returned, on the connection's thread:
    // it keeps the door's state alive itself.
    a.stream = [self = shared_from_this(), exchange, lease, arrived, events, model](const HttpChunkWriter& write) mutable {
      EventScan scan;
      const auto end = [&] {
        exchange.reset();
        lease.reset();
      };
      try {
        for (std::string_view piece = exchange->next(); !piece.empty(); piece = exchange->next()) {
          if (events) scan.feed(piece, Clock::now());
          if (!write(piece)) {
            end();  // the client left: its server's connection closes now
            return;
          }
        }
      } catch (const UpstreamError& e) {
        end();
        if (e.kind() == UpstreamError::Kind::ClientGone) return;
        if (!events) throw std::runtime_error(e.what());
        const auto f = failure_of(e);
        std::string event = scan.between_events() ? "" : "\n\n";
        event += "event: error\ndata: " + error_json(f.message, "server_error", f.status) + "\n\n";
        write(event);
        return;
      }
      end();
      if (events) {
        if (scan.first) self->metrics.observe_first_token(model, std::chrono::duration<double>(*scan.first - arrived).count());
        std::optional<double> rate = scan.usage.rate;
        if (!rate && scan.events >= 2 && scan.last > scan.first)
          rate = static_cast<double>(scan.usage.generated.value_or(static_cast<std::int64_t>(scan.events)) - 1) /
                 std::chrono::duration<double>(*scan.last - *scan.first).count();
        self->record_usage(model, scan.usage, rate);
      }
    };
    return a;
  }

  void record_usage(const std::string& model, const Usage& usage, std::optional<double> rate) {
    if (usage.prompt || usage.generated) metrics.count_tokens(model, usage.prompt.value_or(0), usage.generated.value_or(0));
    if (!rate) rate = usage.rate;
    if (rate && *rate > 0) metrics.observe_token_rate(model, *rate);
  }

  // ---- the request's way through --------------------------------------------------

  HttpAnswer handle(const HttpRequest& req) {
    std::string model_label;
    std::string_view route = "other";
    HttpAnswer a = route_request(req, model_label, route);
    metrics.count_request(model_label, route, a.status);
    return a;
  }

  HttpAnswer route_request(const HttpRequest& req, std::string& model_label, std::string_view& route) {
    const std::string_view target = req.target;
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    route = metrics_route(path);

    // The address the connection came in on is asked only when a name is
    // not one of the usual ones.
    std::optional<std::string> local;
    bool local_asked = false;
    const auto local_address = [&]() -> const std::optional<std::string>& {
      if (!local_asked && req.client_socket) local = socket_local_address(*req.client_socket);
      local_asked = true;
      return local;
    };
    const auto hosts = header_count(req.headers, "host");
    if (hosts > 1 || (hosts == 1 && !(req.host && (host_allowed(*req.host, rules, std::nullopt) ||
                                                   host_allowed(*req.host, rules, local_address())))))
      return forbidden(path, "this server answers only to its own host names (see --allow-host)");

    OriginKind origin = classify_origin(req.origin, rules, std::nullopt);
    if (origin == OriginKind::Foreign && req.origin) origin = classify_origin(req.origin, rules, local_address());
    const auto asked_method = header_value(req.headers, "access-control-request-method");
    if (req.method == "OPTIONS" && req.origin && asked_method) {
      if (origin == OriginKind::Foreign)
        return forbidden(path, "requests from other sites' pages are not allowed (see --allow-origin)");
      const auto headers = preflight_headers(*req.origin, *asked_method,
                                             header_value(req.headers, "access-control-request-headers").value_or(""));
      if (!headers) return error_answer(403, "a malformed preflight request", "forbidden", 403);
      HttpAnswer a;
      a.status = 204;
      a.headers = *headers;
      return a;
    }
    if (origin == OriginKind::Foreign && req.method != "GET" && req.method != "HEAD")
      return forbidden(path, "requests from other sites' pages are not allowed (see --allow-origin)");

    HttpAnswer a = route_guarded(req, path, query, origin, model_label, route);
    if (origin == OriginKind::Trusted) {
      a.headers.emplace_back("Access-Control-Allow-Origin", *req.origin);
      a.headers.emplace_back("Vary", "Origin");
    }
    return a;
  }

  HttpAnswer route_guarded(const HttpRequest& req, std::string_view path, std::string_view query, OriginKind origin,
                           std::string& model_label, std::string_view& route) {
    if (path == "/health") {
      model_label = single_model_name();
      return health();
    }
    if (starts_with(path, CONTROL_PREFIX)) {
      route = "admin";
      if (auto refused = check_owner(req, origin)) return std::move(*refused);
      return control(req, path);
    }
    if (ui_path(path)) {
      route = "ui";
      if (path == "/") {
        if (auto exchanged = token_exchange(req, path, query)) return std::move(*exchanged);
        return options.ui(req);
      }
      // The page and its icon are open: they hold nothing of the owner's.
      if (path == "/favicon.ico") return options.ui(req);
      if (origin != OriginKind::Absent && origin != OriginKind::Own && options.ui_forbidden)
        return *options.ui_forbidden;
      if (auto refused = check_owner(req, origin)) return std::move(*refused);
      return options.ui(req);
    }
    if (key) {
      auto given = bearer_token(req.headers);
      if (!given) given = header_value(req.headers, "x-api-key");
      if (!given || !key->matches(*given)) return unauthorized("a valid API key is needed (Authorization: Bearer KEY)");
    }
    if (path == "/metrics" && req.method == "GET") {
      HttpAnswer a;
      a.content_type = "text/plain; version=0.0.4; charset=utf-8";
      a.body = metrics.text(backend->models());
      return a;
    }
    if (path == "/v1/models" && req.method == "GET") {
      model_label = single_model_name();
      return list_models();
    }
    return relay(req, model_label);
  }
};

FrontDoor::FrontDoor(FrontDoorOptions options, std::shared_ptr<Backend> backend) {
  if (options.admin_token.empty()) throw std::invalid_argument("a front door needs the owner's admin token");
  impl_ = std::make_shared<Impl>(std::move(options), std::move(backend));
}

FrontDoor::~FrontDoor() {
  stop();
}

void FrontDoor::bind() {
  auto& x = *impl_;
  const auto make = [&x](int port) {
    HttpServerOptions o;
    o.address = x.options.address;
    o.port = port;
    o.body_limit = x.options.body_limit;
    o.too_large_answer = error_answer(413,
                                      "the request's body is larger than " + std::to_string(x.options.body_limit) +
                                          " bytes",
                                      "invalid_request_error", 413);
    o.io_timeout = x.options.io_timeout;
    o.idle_timeout = x.options.idle_timeout;
    o.max_connections = x.options.max_connections;
    o.server_header = x.options.server_header;
    o.name = x.options.name;
    o.thread_name = "door-request";
    o.on_unanswered = [weak = std::weak_ptr<Impl>(x.shared_from_this())](const std::string& peer,
                                                                         const std::string& why) {
      if (why == CLIENT_LEFT) return;
      const auto self = weak.lock();
      if (!self) return;
      std::string line = self->options.name + ": request from " + peer + " not answered: " + why;
      for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      self->log(sanitize_utf8(line));
    };
    return o;
  };
  // The server's connection threads may outlive the FrontDoor: they hold the
  // door's state only while they answer (the state holds the server, so a
  // strong hold here would keep both forever).
  const HttpHandler handler = [weak = std::weak_ptr<Impl>(impl_)](const HttpRequest& r) {
    const auto self = weak.lock();
    if (!self) throw std::runtime_error("serving has ended");
    return self->handle(r);
  };
  std::unique_ptr<HttpServer> server;
  if (x.options.port) {
    server = std::make_unique<HttpServer>(make(*x.options.port), handler);
    try {
      server->bind();
    } catch (const AddressInUse& e) {
      const auto holder = port_holder(*x.options.port);
      throw PortTaken("port " + std::to_string(*x.options.port) + " is taken" +
                               (holder ? " by " + *holder : "") + "; `kelmarin ps` lists Kelmarin's own servers",
                      e.what());
    }
  } else {
    const int first = x.options.default_port;
    const int last = std::min(first + x.options.port_tries - 1, 65535);
    for (int p = first; p <= last && !server; ++p) {
      auto candidate = std::make_unique<HttpServer>(make(p), handler);
      try {
        candidate->bind();
        server = std::move(candidate);
      } catch (const AddressInUse&) {
      }
    }
    if (!server)
      throw std::runtime_error("no free port from " + std::to_string(first) + " to " + std::to_string(last) + " on " +
                               x.options.address);
  }
  x.port = server->port();
  x.rules.port = server->port();
  std::lock_guard<std::mutex> lock(x.server_mu);
  x.server = std::move(server);
}

int FrontDoor::port() const {
  return impl_->port.load();
}

std::string FrontDoor::endpoint() const {
  return impl_->endpoint();
}

InstanceRecord FrontDoor::instance_record(std::string model) const {
  InstanceRecord record;
  record.address = impl_->options.address;
  record.port = port();
  record.endpoint = endpoint();
  record.model = std::move(model);
  record.token = impl_->options.admin_token;
  record.started_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return record;
}

FrontDoorThread::FrontDoorThread(FrontDoor& door, std::string program)
    : door_(door), program_(std::move(program)), thread_([this] {
        set_current_thread_name("front-door");
        try {
          door_.serve();
        } catch (const std::exception& e) {
          std::cerr << program_ << ": the endpoint stopped serving: " << printable(e.what()) << std::endl;
        }
      }) {}

FrontDoorThread::~FrontDoorThread() {
  door_.stop();
  thread_.join();
}

void FrontDoor::serve() {
  HttpServer* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(impl_->server_mu);
    server = impl_->server.get();
  }
  if (!server) {
    bind();
    std::lock_guard<std::mutex> lock(impl_->server_mu);
    server = impl_->server.get();
  }
  server->serve();
}

void FrontDoor::stop() {
  std::lock_guard<std::mutex> lock(impl_->server_mu);
  if (impl_->server) impl_->server->stop();
}

HttpAnswer FrontDoor::handle(const HttpRequest& request) {
  return impl_->handle(request);
}

std::string FrontDoor::metrics_text() const {
  return impl_->metrics.text(impl_->backend->models());
}

std::string FrontDoor::status_json() const {
  return impl_->status_json();
}

}  // namespace kelmarin
