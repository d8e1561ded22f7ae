#include "web.h"

#include "interrupt_policy.h"
#include "launch_report.h"
#include "measured_boot.h"

#include <atomic>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "plan.h"
#include "host_backend.h"
#include "instances.h"
#include "secrets.h"
#include "util/free_port.h"
#include "llama_server.h"
#include "model_host.h"
#include "serving.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "util/mutex.h"
#include "util/process.h"
#include "util/text.h"
#include "util/thread_name.h"
#include "web_page.h"
#include "web_pull.h"

namespace kelmarin {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

// Everything a request thread and a watchdog's event callback touch. Request
// threads hold a reference of their own, so a thread still busy when the
// WebServer goes (a launch at the program's end) has nothing dangling; the
// event callback holds a weak one, so a watchdog never keeps STATE alive
// through the watchdog STATE itself holds.
struct WebState {
  WebState(int listen_port_in, std::string server_in, WebOptions options_in, WebRuntime rt_in)
      : options(completed(std::move(options_in))),
        rt(WebRuntime::complete(std::move(rt_in))),
        listen_port(listen_port_in),
        server(std::move(server_in)) {}

  static WebOptions completed(WebOptions o) {
    if (o.db.empty()) o.db = DB_PATH();
    if (o.admin_token.empty()) o.admin_token = random_secret();
    return o;
  }

  const WebOptions options;
  const WebRuntime rt;
  // What the door relays to: the model launched last.
  const std::shared_ptr<LatestBackend> backend = std::make_shared<LatestBackend>();
  // The port requested, then the one bound; the Host and Origin checks use it.
  std::atomic<int> listen_port;

  mutable Mutex mu;
  CondVar stopped_cv;  // a model in `stopping` has ended
  // STATE: every field below is guarded by mu.
  std::shared_ptr<ModelHost> served GUARDED_BY(mu);  // the model the last launch booted
  std::optional<Json> report GUARDED_BY(mu);
  std::vector<Json> events GUARDED_BY(mu);
  std::string server GUARDED_BY(mu);
  std::string server_warning GUARDED_BY(mu);  // "" for none
  // Models being stopped off the request threads; each leaves the list once
  // its servers are gone.
  std::vector<std::shared_ptr<ModelHost>> stopping GUARDED_BY(mu);
  bool launching GUARDED_BY(mu) = false;  // a launch runs; a second one is refused
  std::shared_ptr<CancelToken> launch_stop GUARDED_BY(mu);  // the running launch's; raised by a stop
  std::vector<Json> attempts GUARDED_BY(mu);  // the running launch's attempts so far, as they end
  ReportLines attempt_report GUARDED_BY(mu);   // the same as the report words them
  // Ends serving (the Quit button); set while run() serves.
  std::function<void()> quit GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;  // run() has cleaned up; nothing new is recorded
};

namespace {

using StatePtr = std::shared_ptr<WebState>;

const char* const SERVER_HEADER = "Kelmarin/" KELMARIN_VERSION;
const char* const JSON_TYPE = "application/json";
const char* const HTML_TYPE = "text/html";
const char* const ERROR_PAGE_TYPE = "text/html;charset=utf-8";
const char* const MODEL_MISSING_ERROR = "'model'";
const char* const SHUTTING_DOWN_ERROR = "the web UI is shutting down";
constexpr int HTTP_DEFAULT_PORT = 80;
constexpr std::size_t QUOTED_VALUE_BYTES = 200;
// A failed streamed chat keeps this much of the model's error answer.
constexpr std::size_t CHAT_ERROR_BODY_BYTES = 64 << 10;

// ---- small helpers -----------------------------------------------------------

WebResponse json_answer(int status, const Json& body) {
  return {status, JSON_TYPE, dump_json(body), {}};
}

WebResponse empty_json_answer(int status) {
  return json_answer(status, Json::object());
}

Json error_object(std::string_view text) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = text;
  return out;
}

// The truth of a JSON value: false, null, 0, and an empty text, list or object
// are false; everything else is true.
bool truth(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      return !v.empty();  // array, object, binary
  }
}

// A client's value quoted in an error text, cut so that a large request
// cannot make a large answer or line.
std::string quoted_value(const Json& v) {
  return cut_text(dump_json(v), QUOTED_VALUE_BYTES);
}

// The requested context as a whole number: a number is truncated toward zero,
// a text of decimal digits is read; anything else (null, a sign, blanks, a
// value beyond 64 bits) fails the launch.
std::int64_t whole_ctx(const Json& v) {
  const auto fail = [&]() -> std::int64_t {
    throw std::invalid_argument("ctx must be a whole number, got " + quoted_value(v));
  };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail();
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double t = std::trunc(v.get<double>());
    // 2^63 is exact as a double; every value below it in magnitude fits.
    constexpr double LIMIT = 9223372036854775808.0;
    if (!std::isfinite(t) || t >= LIMIT || t < -LIMIT) return fail();
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return fail();
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return fail();
    return out;
  }
  return fail();
}

// The first `n` characters (code points) of `text`; bad UTF-8 reads as U+FFFD.
std::string first_chars(std::string_view text, std::size_t n) {
  // Cut first: no character takes more than 4 bytes, and the text may be as
  // large as whatever answered.
  const std::u32string cps = decode_utf8(text.substr(0, n * 4));
  std::string out;
  for (std::size_t i = 0; i < cps.size() && i < n; ++i) append_utf8(out, cps[i]);
  return out;
}

// Stops `model` on a thread of its own, so the request that asked for it
// answers at once; the model stays in STATE's `stopping` list, and counts as
// running, until its servers are gone.
void retire(const StatePtr& st, std::shared_ptr<ModelHost> model) {
  if (!model) return;
  {
    MutexLock lock(&st->mu);
    st->stopping.push_back(model);
  }
  const auto finish = [st, model] {
    model->stop();
    {
      MutexLock lock(&st->mu);
      std::erase(st->stopping, model);
    }
    st->stopped_cv.notify_all();
  };
  try {
    std::thread([finish] {
      set_current_thread_name("web-stop");
      finish();
    }).detach();
  } catch (const std::system_error&) {
    finish();  // no thread to be had: stop it here
  }
}

// Waits until every model being stopped has ended (each stop is bounded by
// its grace periods).
void await_stopping(WebState& st) {
  MutexLock lock(&st.mu);
  while (!st.stopping.empty()) st.stopped_cv.wait(st.mu);
}

void append_event(WebState& st, const std::string& kind, const std::string& msg) {
  Json event = Json::object();
  event["t"] = round_to(st.rt.clocks.wall(), 1);
  event["kind"] = kind;
  event["msg"] = msg;
  MutexLock lock(&st.mu);
  st.events.push_back(std::move(event));
}

std::shared_ptr<ModelHost> served_of(const WebState& st) {
  MutexLock lock(&st.mu);
  return st.served;
}

// The headers of a request to the model that serves now: its API key, when
// its launch gave it one.
HttpHeaders request_headers_of(const WebState& st) {
  const auto served = served_of(st);
  return served ? served->request_headers() : server_request_headers();
}

// The port of the server of ours that serves now: nothing when none runs, so
// a chat is never sent to whatever else listens on an old port.
std::optional<int> current_port_of(const WebState& st) {
  const auto served = served_of(st);
  if (!served || !served->running()) return std::nullopt;
  return served->port();
}

// ---- the request guards --------------------------------------------------------

// Host names compare without regard to case; the port must be ours. A client
// may leave out the port only when it is HTTP's own.
bool host_allowed(const std::optional<std::string>& host, int port) {
  if (!host) return false;
  const std::string h = to_lower(*host);
  const std::string p = std::to_string(port);
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    if (h == name + ":" + p) return true;
    if (port == HTTP_DEFAULT_PORT && h == name) return true;
  }
  return false;
}

bool origin_allowed(const std::string& origin, int port) {
  const std::string o = to_lower(origin);
  const std::string p = std::to_string(port);
  for (const std::string name : {"http://127.0.0.1", "http://localhost"}) {
    if (o == name + ":" + p) return true;
    if (port == HTTP_DEFAULT_PORT && o == name) return true;
  }
  return false;
}

// ---- routes --------------------------------------------------------------------

Json state_answer(const WebState& st) {
  bool up = false;
  Json events = Json::array();
  std::vector<std::shared_ptr<ModelHost>> models;
  std::optional<Json> serving;  // what a reloaded page shows of the model served
  std::string server;
  std::string server_warning;
  std::optional<Json> launching;  // the attempts of a launch that runs
  std::optional<Json> launching_lines;
  {
    MutexLock lock(&st.mu);
    server_warning = st.server_warning;
    if (st.launching) {
      launching = Json(st.attempts);
      ReportLines lines = launch_heading_lines();
      lines.insert(lines.end(), st.attempt_report.begin(), st.attempt_report.end());
      launching_lines = to_json(lines);
    }
    if (st.served) {
      models.push_back(st.served);
      serving = st.report;
      server = st.server;
    }
    models.insert(models.end(), st.stopping.begin(), st.stopping.end());
    const std::size_t from = st.events.size() > EVENTS_SHOWN ? st.events.size() - EVENTS_SHOWN : 0;
    for (std::size_t i = from; i < st.events.size(); ++i) events.push_back(st.events[i]);
  }
  // Up exactly while a server of ours runs, one being stopped included.
  for (const auto& m : models) up = up || m->running();
  const std::optional<int> port = current_port_of(st);
  Json out = Json::object();
  out["up"] = up;
  out["port"] = port ? Json(*port) : Json(nullptr);
  out["events"] = std::move(events);
  if (launching) out["launching"] = std::move(*launching);
  if (launching_lines) out["lines"] = std::move(*launching_lines);
  if (serving) {
    out["report"] = std::move(*serving);
    out["endpoint"] = port ? Json(endpoint(*port)) : Json(nullptr);
    out["server"] = server;
  }
  if (!server_warning.empty()) out["server_warning"] = server_warning;
  return out;
}

// The models the store remembers, for the page to offer. A path that is not
// UTF-8 would reach the page changed and name another file: it is left out.
// A store that cannot be read has nothing to offer, which is no error here.
Json recent_answer(const WebState& st) {
  Json models = Json::array();
  try {
    for (const RecentModel& m : ConfigStore::open_read_only(st.options.db).recent_models()) {
      if (sanitize_utf8(m.path) != m.path) continue;
      Json model = Json::object();
      model["path"] = m.path;
      model["name"] = m.name;
      model["last"] = m.last;
      models.push_back(std::move(model));
    }
  } catch (const std::exception&) {
    models = Json::array();
  }
  Json out = Json::object();
  out["models"] = std::move(models);
  return out;
}

struct LaunchRequest {
  std::string model;
  std::int64_t ctx = DEFAULT_CTX;
  bool no_cache = false;
  UserFlags user;  // the extra-flags field, split as a shell would, and LLAMA_ARG_*
};

LaunchRequest read_launch_request(const Json& body) {
  if (!body.is_object()) throw std::invalid_argument("the launch request must be a JSON object");
  LaunchRequest r;
  const auto model = body.find("model");
  if (model == body.end()) throw std::invalid_argument(MODEL_MISSING_ERROR);
  if (!model->is_string())
    throw std::invalid_argument("model must be a path (a JSON string), got " + quoted_value(*model));
  r.model = model->get<std::string>();
  // A path as typed in a shell: "~/" is the home directory.
  if (r.model.rfind("~/", 0) == 0) r.model = (home_dir() / r.model.substr(2)).string();
  if (const auto ctx = body.find("ctx"); ctx != body.end()) r.ctx = whole_ctx(*ctx);
  if (r.ctx < 0) throw std::invalid_argument("ctx must not be negative, got " + std::to_string(r.ctx));
  if (const auto no_cache = body.find("no_cache"); no_cache != body.end()) r.no_cache = truth(*no_cache);
  FlagList extra;
  if (const auto flags = body.find("flags"); flags != body.end() && !flags->is_null()) {
    if (!flags->is_string()) throw std::invalid_argument("flags must be text, got " + dump_json(*flags));
    extra = split_words(flags->get<std::string>());
  }
  r.user = user_flags_from_environment(extra);
  return r;
}

Json launch_report(const LaunchResult& r) {
  Json trail = Json::array();
  for (const auto& entry : r.trail) trail.push_back(to_json(entry));
  Json out = Json::object();
  out["model"] = to_json(r.meta);
  out["gpu"] = to_json(r.gpu);
  out["plan"] = to_json(r.why);
  out["trail"] = std::move(trail);
  out["working"] = r.working;
  out["port"] = r.port ? Json(*r.port) : Json(nullptr);
  out["ok"] = r.proc != nullptr;
  FlagList all = r.working;
  all.insert(all.end(), r.user.tokens().begin(), r.user.tokens().end());
  out["lossiness"] = lossiness_of(all);
  out["cache"] = std::string(to_string(r.cache));
  out["elapsed_s"] = r.elapsed_s;
  out["persisted"] = r.persisted;
  out["failure"] = r.proc ? Json(nullptr) : Json(failure_summary(r.trail));
  // The page says a failure for lack of memory in its own words.
  out["too_big"] = !r.proc && failed_for_memory(r.trail);
  const auto log = last_server_log(r.trail);
  out["server_log"] = log ? Json(*log) : Json(nullptr);
  // What the launch had to do without (a store or a log directory it could
  // not write), only when there is something to say.
  // Planned beside what the booted server reported it allocated.
  if (r.proc) out["memory"] = memory_json(r.planned_footprint, r.allocation);
  std::vector<std::string> warnings = r.store_warnings;
  if (r.log_warning) warnings.push_back(*r.log_warning);
  if (r.allocation_warning) warnings.push_back(*r.allocation_warning);
  if (!warnings.empty()) out["warnings"] = warnings;
  // What the user's own flags add to the report, only when there are any.
  if (!r.user.empty()) {
    out["user_flags"] = r.user.shown();
    out["flags_shown"] = flags_with_yours(r.working, r.user);
    out["from_env"] = r.user.from_env();
    out["skipped"] = r.skipped;
    out["all_pinned"] = r.all_pinned;
    const std::string warning = host_warning(r.user);
    if (!warning.empty()) out["warning"] = warning;
  }
  // The launch as the command line tells it, for the page to render.
  out["lines"] = to_json(report_lines(r));
  return out;
}

// Clears STATE's launching mark however the launch ends.
class LaunchMark {
 public:
  explicit LaunchMark(WebState& st) : st_(st) {}
  ~LaunchMark() {
    MutexLock lock(&st_.mu);
    st_.launching = false;
    st_.launch_stop.reset();
  }
  LaunchMark(const LaunchMark&) = delete;
  LaunchMark& operator=(const LaunchMark&) = delete;

 private:
  WebState& st_;
};

// What the page is told of a host: its attempts while it launches and its
// watchdog's events while it serves. It holds STATE by a weak reference, so a
// watchdog never keeps STATE alive through the host STATE itself holds.
class PageObserver final : public HostObserver {
 public:
  explicit PageObserver(const StatePtr& st) : st_(st) {}
  void attempt(const ServerTrailEntry& entry) override {
    const auto st = st_.lock();
    if (!st) return;
    MutexLock lock(&st->mu);
    st->attempts.push_back(to_json(entry));
    for (auto& line : attempt_lines(entry)) st->attempt_report.push_back(std::move(line));
  }
  void event(const std::string& kind, const std::string& message) override {
    if (const auto st = st_.lock()) append_event(*st, kind, message);
  }

 private:
  const std::weak_ptr<WebState> st_;
};

// A host and its server's key file, which goes once the host has stopped.
struct KeyedHost {
  KeyedHost(std::string_view key, const fs::path& dir, const std::function<HostRequest(const fs::path&)>& request,
            std::shared_ptr<HostObserver> observer, HostRuntime runtime)
      : key_file(key, dir), host(request(key_file.path()), std::move(observer), std::move(runtime)) {}
  UpstreamKeyFile key_file;
  ModelHost host;
};

// Runs `f` when it goes out of scope.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> f_;
};

Json run_launch(const StatePtr& st, const Json& body, const CancelToken& stop) {
  // The request is checked, the model file read, before anything is
  // stopped: a mistyped path keeps the model that runs.
  const LaunchRequest req = read_launch_request(body);
  st->rt.check_model(req.model);

  // From here on the door's requests wait for this launch's model; one that
  // never comes to be launched answers them that it stopped.
  const std::string upstream_key = random_secret();
  const auto backend = std::make_shared<HostBackend>(served_name(req.model, req.user), upstream_key);
  const auto observer = backend->observer(std::make_shared<PageObserver>(st));
  st->backend->replace(backend);
  bool hosted = false;
  const ScopeExit unhosted([&] {
    if (!hosted) observer->state(HostState{ModelState::Stopped, std::nullopt, {}});
  });

  // End what STATE records and wait until it is gone, so the new server
  // finds its port and its memory free.
  std::string server;
  std::shared_ptr<ModelHost> old;
  {
    MutexLock lock(&st->mu);
    old = std::move(st->served);
    st->served.reset();
    server = st->server;
  }
  retire(st, std::move(old));
  await_stopping(*st);
  if (stop.cancelled()) throw LaunchStopped();

  // The governed launch, on this thread, without STATE's mutex; a stop
  // reaches it through the host.
  {
    MutexLock lock(&st->mu);
    st->attempts.clear();
    st->attempt_report.clear();
  }
  // The server runs on a private port with a key of its own, in a file that
  // lives exactly as long as the host.
  const auto request = [&](const fs::path& key_file) {
    HostRequest r;
    r.launch.server_bin = server;
    r.launch.model_path = req.model;
    r.launch.want_ctx = req.ctx;
    r.launch.base_port = st->options.launch_base_port ? *st->options.launch_base_port
                                                      : free_loopback_port_block(LAUNCH_PORT_SPAN);
    r.launch.user = req.user.with_upstream({key_file, upstream_key});
    r.launch.no_cache = req.no_cache;
    r.launch.db = st->options.db;
    r.serving.watchdog.runtime = st->rt.watchdog;
    r.serving.stop_grace = st->options.stop_grace;
    return r;
  };
  const auto held = std::make_shared<KeyedHost>(upstream_key, st->options.run_dir, request, observer, st->rt.host);
  hosted = true;
  const std::shared_ptr<ModelHost> host(held, &held->host);
  const CancelToken::Hook cancel_hook = stop.on_cancel([&host] { host->cancel(); });
  const LaunchResult& r = host->launch();
  std::shared_ptr<ModelHost> served = r.proc ? host : nullptr;
  Json report = launch_report(r);
  bool closed = false;
  bool stopped = false;
  {
    // Checked where a stop looks: a stop either finds this model recorded,
    // or has raised the token before.
    MutexLock lock(&st->mu);
    closed = st->closed;
    stopped = stop.cancelled();
    if (!closed && !stopped) {
      st->served = served;
      st->report = report;
    }
  }
  if (closed || stopped) {
    // Nobody would ever stop this server.
    host->stop();
    if (stopped) throw LaunchStopped();
    throw std::runtime_error(SHUTTING_DOWN_ERROR);
  }
  return report;
}

Json launch(const StatePtr& st, const Json& body) {
  const auto stop = std::make_shared<CancelToken>();
  {
    MutexLock lock(&st->mu);
    // One launch at a time, so STATE never loses track of a server.
    if (st->launching) return error_object(LAUNCH_BUSY_ERROR);
    st->launching = true;
    st->launch_stop = stop;
  }
  LaunchMark mark(*st);
  try {
    return run_launch(st, body, *stop);
  } catch (const std::exception& e) {
    return error_object(e.what());
  } catch (...) {
    return error_object("unknown failure");
  }
}

// The model's answer to `request_body`, or an exception whose text says what
// went wrong.
Json ask_model(const WebState& st, int port, const std::string& request_body) {
  const HttpResponse resp = st.rt.post(
      endpoint(port) + "/chat/completions", request_body,
      std::chrono::duration_cast<std::chrono::milliseconds>(CHAT_TIMEOUT), request_headers_of(st),
      MAX_CHAT_ANSWER_BYTES);
  if (resp.status == 0) throw std::runtime_error(resp.error);
  if (resp.status < 200 || resp.status >= 300) {
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(resp.status)));
    throw std::runtime_error("HTTP Error " + std::to_string(resp.status) + ": " + std::string(reason));
  }
  const Json answer = parse_json(resp.body);
  const char* const missing = "the answer has no choices[0].message.content";
  if (!answer.is_object()) throw std::runtime_error(missing);
  const auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) throw std::runtime_error(missing);
  const Json& first = choices->front();
  if (!first.is_object()) throw std::runtime_error(missing);
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) throw std::runtime_error(missing);
  const auto content = message->find("content");
  if (content == message->end()) throw std::runtime_error(missing);
  return *content;
}

}  // namespace

// The OpenAI-style message list a chat request asks for: its "messages" when
// it has them (the whole conversation, a system prompt first), else one user
// message of its "message".
Json chat_messages(const Json& body) {
  if (const auto given = body.find("messages"); given != body.end()) {
    if (!given->is_array()) throw BadRequest("the chat request's messages are not a list");
    return *given;
  }
  Json message = Json::object();
  message["role"] = "user";
  const auto given = body.find("message");
  message["content"] = given == body.end() ? Json("") : *given;
  return Json::array({std::move(message)});
}

namespace {

Json chat(const WebState& st, const Json& body) {
  Json out = Json::object();
  const auto port = current_port_of(st);
  if (!port) {
    out["reply"] = MODEL_NOT_RUNNING_REPLY;
    return out;
  }
  Json request = Json::object();
  request["messages"] = chat_messages(body);
  request["max_tokens"] = CHAT_MAX_TOKENS;
  try {
    out["reply"] = ask_model(st, *port, dump_json(request));
  } catch (const std::exception& e) {
    out["reply"] = "(error " + first_chars(e.what(), CHAT_ERROR_CHARS) + ")";
  }
  return out;
}

}  // namespace

// The text a streamed piece adds: its choices[0].delta.content, or nothing.
std::string delta_of(const Json& chunk) {
  if (!chunk.is_object()) return "";
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty() || !choices->front().is_object())
    return "";
  const auto delta = choices->front().find("delta");
  if (delta == choices->front().end() || !delta->is_object()) return "";
  const auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return "";
  return content->get<std::string>();
}

bool ChatEventReader::read(std::string_view piece) {
  total_ += piece.size();
  if (total_ > MAX_CHAT_ANSWER_BYTES)
    throw std::runtime_error("the answer is larger than " + std::to_string(MAX_CHAT_ANSWER_BYTES) + " bytes");
  pending_.append(piece);
  for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (line.rfind("data:", 0) != 0) continue;
    const std::string payload = trim(std::string_view(line).substr(5));
    if (payload == "[DONE]") continue;
    const std::string delta = delta_of(parse_json(payload));
    if (!delta.empty() && !delta_(delta)) {
      page_gone_ = true;
      return false;
    }
  }
  return true;
}

namespace {

// A chat whose reply comes as it is generated: server-sent events, each
// "data: " and one JSON object: {"delta": text} for each piece, then
// {"done": true}, or {"error": text} in its place when the chat fails. When
// the page goes (the user stopped the generation) the request to the model is
// ended too, so llama-server stops generating.
WebResponse chat_stream(const StatePtr& st, const Json& body) {
  Json request = Json::object();
  request["messages"] = chat_messages(body);
  request["max_tokens"] = CHAT_MAX_TOKENS;
  request["stream"] = true;
  WebResponse answer{200, "text/event-stream", "", {}};
  answer.stream = [st, request = dump_json(request)](const HttpChunkWriter& write) {
    const auto event = [&write](const char* key, const Json& value) {
      Json e = Json::object();
      e[key] = value;
      return write("data: " + dump_json(e) + "\n\n");
    };
    const auto port = current_port_of(*st);
    if (!port) {
      event("error", MODEL_NOT_RUNNING_REPLY);
      return;
    }
    ChatEventReader reader([&event](const std::string& delta) { return event("delta", delta); });
    const HttpResponse resp = st->rt.post_stream(
        endpoint(*port) + "/chat/completions", request,
        std::chrono::duration_cast<std::chrono::milliseconds>(CHAT_TIMEOUT), request_headers_of(*st),
        [&reader](std::string_view piece) { return reader.read(piece); }, CHAT_ERROR_BODY_BYTES);
    if (reader.page_gone()) return;
    std::string failure;
    if (resp.status == 0) {
      failure = resp.error;
    } else if (resp.status < 200 || resp.status >= 300) {
      const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(resp.status)));
      failure = "HTTP Error " + std::to_string(resp.status) + ": " + std::string(reason);
    }
    if (!failure.empty()) {
      event("error", "(error " + first_chars(failure, CHAT_ERROR_CHARS) + ")");
      return;
    }
    event("done", true);
  };
  return answer;
}

WebResponse chat_answer(const StatePtr& st, const Json& body) {
  if (!body.is_object()) throw BadRequest("the chat request is not a JSON object");
  if (const auto stream = body.find("stream"); stream != body.end() && truth(*stream)) return chat_stream(st, body);
  return json_answer(200, chat(*st, body));
}

void stop_serving_model(const StatePtr& st) {
  std::shared_ptr<ModelHost> served;
  std::shared_ptr<CancelToken> launch_stop;
  {
    MutexLock lock(&st->mu);
    served = std::move(st->served);
    st->served.reset();
    launch_stop = st->launch_stop;
  }
  // A launch under way ends too: its server is killed right here, and its
  // request answers that it was stopped.
  if (launch_stop) launch_stop->cancel();
  retire(st, std::move(served));
}

// What run() does when serving ends: the model STATE records and those being
// stopped end, each with its watchdog first, and run() returns once their
// servers are gone.
void clean_up(WebState& st) {
  std::shared_ptr<ModelHost> served;
  std::shared_ptr<CancelToken> launch_stop;
  {
    MutexLock lock(&st.mu);
    st.closed = true;
    served = std::move(st.served);
    st.served.reset();
    launch_stop = st.launch_stop;
  }
  if (launch_stop) launch_stop->cancel();
  if (served) served->stop();
  await_stopping(st);
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The HTTP server's own page for a method it does not serve.
WebResponse not_implemented(const std::string& method) {
  const std::string body =
      "<!DOCTYPE HTML>\n"
      "<html lang=\"en\">\n"
      "<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n</head>\n"
      "<body>\n<h1>Error response</h1>\n"
      "<p>Error code: 501</p>\n"
      "<p>Message: Unsupported method (" +
      html_escape(quote_literal(method)) +
      ").</p>\n"
      "<p>Error code explanation: 501 - Server does not support this operation.</p>\n"
      "</body>\n</html>\n";
  return {501, ERROR_PAGE_TYPE, body, {}};
}

Json parse_body(const std::string& body) {
  if (body.empty()) return Json::object();
  try {
    return parse_json(body);
  } catch (const JsonTooDeep&) {
    throw;  // answered 400 by the router
  } catch (const std::exception& e) {
    throw BadRequest(std::string("the body is not JSON: ") + e.what());
  }
}

// ---- pull ----------------------------------------------------------------------

// A pull from the page reads the library and the hub from the environment as
// `kelmarin pull` does, and ends, its part kept, when serving ends.
WebPullContext pull_context(const StatePtr& st, const WebRequest& req) {
  WebPullContext context;
  context.env = Environment::current();
  context.client_socket = req.client_socket;
  context.closing = [st] {
    MutexLock lock(&st->mu);
    return st->closed;
  };
  return context;
}

WebResponse route(const StatePtr& st, const WebRequest& req) {
  const int port = st->listen_port.load();
  if (!host_allowed(req.host, port)) return empty_json_answer(403);
  // The door takes larger bodies for the model; the UI's own are small.
  if (req.body.size() > MAX_REQUEST_BODY_BYTES)
    throw BadRequest("the body is larger than " + std::to_string(MAX_REQUEST_BODY_BYTES) + " bytes");
  if (req.method == "GET") {
    if (req.target == "/") return {200, HTML_TYPE, std::string(PAGE), {}};
    if (req.target == "/api/state") return json_answer(200, state_answer(*st));
    if (req.target == "/api/recent") return json_answer(200, recent_answer(*st));
    return empty_json_answer(404);
  }
  if (req.method == "POST") {
    if (req.origin && !origin_allowed(*req.origin, port)) return empty_json_answer(403);
    // Every POST body is read as JSON before the path is looked at.
    Json body;
    try {
      body = parse_body(req.body);
    } catch (const JsonTooDeep& e) {
      return json_answer(400, error_object(e.what()));
    }
    if (req.target == "/api/launch") return json_answer(200, launch(st, body));
    if (req.target == "/api/chat") return chat_answer(st, body);
    if (req.target == "/api/pull") return pull_answer(body, pull_context(st, req));
    if (req.target == "/api/stop") {
      stop_serving_model(st);
      return empty_json_answer(200);
    }
    if (req.target == "/api/quit") {
      // Serving ends and run() cleans up: the model and then the program end.
      MutexLock lock(&st->mu);
      if (st->quit) st->quit();
      return empty_json_answer(200);
    }
    return empty_json_answer(404);
  }
  return not_implemented(req.method);
}

// ---- the door --------------------------------------------------------------------

FrontDoorOptions door_options(int port, const StatePtr& st) {
  FrontDoorOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  options.admin_token = st->options.admin_token;
  options.io_timeout = REQUEST_IO_TIMEOUT;
  options.name = "web UI";
  options.server_header = SERVER_HEADER;
  // Request threads co-own STATE through the handler, and nothing else of
  // the WebServer.
  options.ui = [st](const HttpRequest& request) { return route(st, request); };
  options.ui_forbidden = empty_json_answer(403);
  // `kelmarin stop` ends serving as the page's Quit does.
  options.on_stop = [st] {
    MutexLock lock(&st->mu);
    if (st->quit) st->quit();
  };
  return options;
}

}  // namespace

// ---- WebRuntime ------------------------------------------------------------------

WebRuntime WebRuntime::complete(WebRuntime rt) {
  rt.clocks = Clocks::complete(std::move(rt.clocks));
  if (!rt.check_model) rt.check_model = [](const fs::path& model) { read_meta(model.string()); };
  if (!rt.post) rt.post = http_post_json;
  if (!rt.post_stream) rt.post_stream = http_post_json_stream;
  return rt;
}

std::string initial_server_path() {
  return get_env_nonempty("LLAMA_SERVER").value_or("llama-server");
}

// ---- WebServer -------------------------------------------------------------------

WebServer::WebServer(int port, std::optional<std::string> server, WebOptions options, WebRuntime runtime)
    : state_(std::make_shared<WebState>(port, server ? std::move(*server) : initial_server_path(),
                                        std::move(options), std::move(runtime))),
      door_(std::make_unique<FrontDoor>(door_options(port, state_), state_->backend)) {}

WebServer::~WebServer() {
  // Stopped here, on the owner's side, rather than by whichever thread drops
  // STATE last (which could be the watchdog's own, inside its callback).
  clean_up(*state_);
}

WebResponse WebServer::handle(const WebRequest& request) {
  return route(state_, request);
}

void WebServer::run() {
  {
    MutexLock lock(&run_mu_);
    if (ran_) throw std::logic_error("a web server runs once");
    ran_ = true;
  }
  try {
    try {
      door_->bind();
    } catch (const PortTaken& e) {
      throw std::runtime_error(e.cause());  // the web UI's own words for it
    }
    state_->listen_port.store(door_->port());
    // `kelmarin ps` and `kelmarin stop` find this process, and command-line
    // clients its token, in its record.
    const InstanceRegistration registration(door_->instance_record(""), state_->options.run_dir);
    // Said once the port is bound, with the port bound: whoever takes the line
    // as "ready" can connect.
    std::cout << "Kelmarin UI -> " << ui_url() << std::endl;
    {
      MutexLock lock(&state_->mu);
      state_->quit = [door = door_.get()] { door->stop(); };
    }
    // A stop() before the port was bound found no server to stop.
    if (!stopped_.load()) door_->serve();
    MutexLock lock(&state_->mu);
    state_->quit = nullptr;
  } catch (...) {
    clean_up(*state_);
    throw;
  }
  clean_up(*state_);
}

void WebServer::stop() {
  stopped_.store(true);
  door_->stop();
}

int WebServer::port() const {
  return state_->listen_port.load();
}

const std::string& WebServer::admin_token() const {
  return state_->options.admin_token;
}

std::string WebServer::ui_url() const {
  return web_ui_url(port(), admin_token());
}

std::optional<int> WebServer::current_port() const {
  return current_port_of(*state_);
}

std::string WebServer::server() const {
  MutexLock lock(&state_->mu);
  return state_->server;
}

void WebServer::set_server_warning(std::string warning) {
  MutexLock lock(&state_->mu);
  state_->server_warning = std::move(warning);
}

std::optional<Json> WebServer::report() const {
  MutexLock lock(&state_->mu);
  return state_->report;
}

// ---- the program -----------------------------------------------------------------

std::string web_ui_url(int port, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

void web_main(int port, std::optional<std::string> server, std::string server_warning, std::string admin_token) {
  ProgramInterrupts& interrupts = program_interrupts();
  interrupts.watch();
  raise_open_file_limit();
  auto run_folder = std::make_unique<RunFolder>();
  if (run_folder->warning()) std::cout << "  [run] warning: " << printable(*run_folder->warning()) << std::endl;
  WebOptions options;
  options.admin_token = std::move(admin_token);
  options.run_dir = run_folder->path();
  auto web = std::make_shared<WebServer>(port, std::move(server), std::move(options));
  web->set_server_warning(std::move(server_warning));
  // The first interrupt from here on ends serving.
  interrupts.begin_serving([weak = std::weak_ptr<WebServer>(web)] {
    if (const auto w = weak.lock()) w->stop();
  });
  try {
    web->run();
  } catch (...) {
    // The port cannot be bound: whatever this process started ends too, and
    // then the failure goes on to the caller.
    end_all_processes();
    throw;
  }
  // Every server is gone: a temporary run folder may go too.
  run_folder.reset();
  // Request threads still inside a launch or a chat must not meet the
  // program's own objects being torn down: they end with the program.
  exit_now(interrupts.serving_status(0));
}

int web_cli_main(int argc, char** argv) {
  int port = WEB_DEFAULT_PORT;
  if (argc >= 2) {
    const auto value = parse_int(trim(argv[1]));
    if (!value) {
      std::cerr << "usage: kelmarin-web [PORT]\nkelmarin-web: error: PORT must be a whole number, got "
                << quote_literal(argv[1]) << "\n";
      return 2;
    }
    if (*value < 0 || *value > std::numeric_limits<std::uint16_t>::max()) {
      std::cerr << "cannot serve on 127.0.0.1:" << *value << ": no such port\n";
      return 1;
    }
    port = static_cast<int>(*value);
  }
  try {
    web_main(port);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << printable(e.what()) << "\n";
    return 1;
  }
}

}  // namespace kelmarin
