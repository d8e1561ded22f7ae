#include "serve_ui.h"

#include <atomic>
#include <cmath>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "util/http_client.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/text.h"
#include "util/thread_name.h"
#include "web.h"
#include "web_page.h"

namespace kelmarin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
constexpr std::string_view HTML_PAGE_TYPE = "text/html; charset=utf-8";
// A failed chat keeps this much of the door's error answer.
constexpr std::size_t CHAT_ERROR_BODY = 64 << 10;

HttpAnswer json_answer(int status, const Json& body) {
  HttpAnswer a;
  a.status = status;
  a.content_type = JSON_TYPE;
  a.body = dump_json(body);
  return a;
}

HttpAnswer error_answer(int status, const std::string& message) {
  return json_answer(status, Json{{"error", message}});
}

// The "model" a JSON body names; nothing when it names none.
std::optional<std::string> model_of(const Json& body) {
  const auto m = body.is_object() ? body.find("model") : body.end();
  if (m == body.end() || !m->is_string() || m->get<std::string>().empty()) return std::nullopt;
  return m->get<std::string>();
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The error an answer of the door's says ("error": {"message"}), else its status.
std::string door_failure(const HttpResponse& r) {
  if (r.status == 0) return r.error;
  const Json j = Json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string())
    return j["error"]["message"].get<std::string>();
  return "status " + std::to_string(r.status);
}

std::string acquire_failure(const AcquireResult& r) {
  switch (r.kind) {
    case AcquireResult::Kind::TimedOut:
      return "it was still " + std::string(state_name(r.state)) + " when the page stopped waiting";
    case AcquireResult::Kind::Stopped:
      return "its server did not come up (see the serve command's output)";
    case AcquireResult::Kind::UnknownModel:
      return "it is no longer in the catalogue";
    default:
      return "";
  }
}

}  // namespace

struct ServeUi::State {
  explicit State(ServeUiOptions o) : options(std::move(o)) {}

  const ServeUiOptions options;

  Mutex mu;
  std::string endpoint GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, std::string> load_errors GUARDED_BY(mu);  // by model name
  struct Load {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Load> loads GUARDED_BY(mu);
  std::atomic<bool> cancelled{false};

  HttpAnswer catalogue() {
    const CatalogueSnapshot snapshot = options.catalogue->rescan();
    std::map<std::string, ModelStatus> statuses;
    for (auto& m : options.backend->models()) statuses.emplace(m.name, std::move(m));
    std::map<std::string, std::string> errors;
    {
      MutexLock lock(&mu);
      errors = load_errors;
    }
    Json models = Json::array();
    for (const CatalogueEntry& e : snapshot.entries) {
      Json j = Json::object();
      j["name"] = e.name;
      j["path"] = e.parts.empty() ? "" : e.parts.front().string();
      j["usable"] = e.usable();
      j["unusable"] = e.usable() ? Json(nullptr) : Json(e.unusable);
      const auto s = statuses.find(e.name);
      const ModelStatus* status = s == statuses.end() ? nullptr : &s->second;
      j["residency"] = status && status->residency ? Json(*status->residency)
                       : e.usable()                 ? Json("available")
                                                    : Json(nullptr);
      std::optional<std::int64_t> context = status ? status->context : std::nullopt;
      if (!context) context = e.settings.context;
      j["context"] = context ? Json(*context) : Json(nullptr);
      j["footprint_mib"] = status && status->footprint_bytes
                               ? Json(round_to(static_cast<double>(*status->footprint_bytes) / (1 << 20), 1))
                               : Json(nullptr);
      j["footprint_measured"] = status && status->footprint_bytes && status->footprint_measured;
      j["in_flight"] = status ? status->in_flight : 0;
      j["idle_s"] = status && status->idle && status->residency == "loaded"
                        ? Json(round_to(std::chrono::duration<double>(*status->idle).count(), 1))
                        : Json(nullptr);
      const auto err = errors.find(e.name);
      j["error"] = err == errors.end() ? Json(nullptr) : Json(err->second);
      models.push_back(std::move(j));
    }
    return json_answer(200, Json{{"models", models}});
  }

  HttpAnswer load(const std::shared_ptr<State>& self, const Json& body) {
    const auto wanted = model_of(body);
    if (!wanted) return error_answer(400, "the body names no model: {\"model\": NAME}");
    const CatalogueSnapshot snapshot = options.catalogue->snapshot();
    const CatalogueEntry* entry = find_entry(snapshot, *wanted);
    if (!entry) return error_answer(404, "the catalogue has no model '" + *wanted + "'");
    if (!entry->usable()) return error_answer(409, entry->name + " cannot be served: " + entry->unusable);
    const std::string name = entry->name;
    MutexLock lock(&mu);
    if (stopping) return error_answer(503, "serving is ending");
    load_errors.erase(name);
    // Threads of loads that ended are joined here, so they do not pile up.
    for (auto it = loads.begin(); it != loads.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = loads.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([self, name, done] {
      set_current_thread_name("ui-load");
      const auto deadline = Clock::now() + self->options.load_timeout;
      AcquireResult got = self->options.backend->acquire(name, deadline, [&self] { return self->cancelled.load(); });
      // The lease goes at once: the model stays loaded as any idle one does.
      got.lease.reset();
      if (got.kind != AcquireResult::Kind::Leased && got.kind != AcquireResult::Kind::Cancelled) {
        MutexLock l(&self->mu);
        self->load_errors[name] = acquire_failure(got);
      }
      done->store(true);
    });
    loads.push_back({std::move(thread), std::move(done)});
    return json_answer(202, Json{{"loading", name}});
  }

  HttpAnswer chat(const Json& body) {
    if (!body.is_object()) throw std::invalid_argument("the chat request is not a JSON object");
    const auto model = model_of(body);
    if (!model) return error_answer(400, "the chat names no model: pick one");
    Json request = Json::object();
    request["model"] = *model;
    request["messages"] = chat_messages(body);
    request["max_tokens"] = CHAT_MAX_TOKENS;
    request["stream"] = true;
    std::string url;
    {
      MutexLock lock(&mu);
      url = endpoint + "/chat/completions";
    }
    HttpHeaders headers;
    if (options.api_key) headers.push_back("Authorization: Bearer " + *options.api_key);
    // The model may have to load first: the chat waits as long as the door does.
    const auto timeout = options.load_timeout + std::chrono::duration_cast<std::chrono::milliseconds>(CHAT_TIMEOUT);
    HttpAnswer answer;
    answer.content_type = "text/event-stream";
    answer.stream = [url, headers, timeout, request = dump_json(request)](const HttpChunkWriter& write) {
      const auto event = [&write](const char* key, const Json& value) {
        return write("data: " + dump_json(Json{{key, value}}) + "\n\n");
      };
      ChatEventReader reader([&event](const std::string& delta) { return event("delta", delta); });
      const HttpResponse r = http_post_json_stream(url, request, timeout, headers,
                                                   [&reader](std::string_view piece) { return reader.read(piece); },
                                                   CHAT_ERROR_BODY);
      if (reader.page_gone()) return;
      if (r.status < 200 || r.status >= 300) {
        event("error", "(error " + sanitize_utf8(printable(door_failure(r)).substr(0, CHAT_ERROR_CHARS)) + ")");
        return;
      }
      event("done", true);
    };
    return answer;
  }

  HttpAnswer handle(const std::shared_ptr<State>& self, const HttpRequest& req) {
    const std::string_view path = path_of(req.target);
    if (req.method == "GET" || req.method == "HEAD") {
      if (path == "/") {
        HttpAnswer a;
        a.content_type = HTML_PAGE_TYPE;
        a.body = std::string(PAGE);
        return a;
      }
      if (path == "/api/catalogue") return catalogue();
      return json_answer(404, Json::object());
    }
    if (req.method != "POST") return json_answer(405, Json::object());
    const Json body = Json::parse(req.body, nullptr, false);
    if (path == "/api/load") return load(self, body);
    if (path == "/api/unload") return unload_answer(*options.backend, req.body);
    if (path == "/api/chat") {
      if (!body.is_object()) return error_answer(400, "the chat request is not a JSON object");
      try {
        return chat(body);
      } catch (const std::exception& e) {
        return error_answer(400, e.what());
      }
    }
    return json_answer(404, Json::object());
  }
};

ServeUi::ServeUi(ServeUiOptions options) {
  if (!options.catalogue || !options.backend) throw std::invalid_argument("the serve UI needs a catalogue and a backend");
  state_ = std::make_shared<State>(std::move(options));
}

ServeUi::~ServeUi() {
  std::vector<State::Load> loads;
  {
    MutexLock lock(&state_->mu);
    state_->stopping = true;
    loads = std::move(state_->loads);
    state_->loads.clear();
  }
  state_->cancelled = true;
  for (auto& l : loads) l.thread.join();
}

void ServeUi::set_endpoint(const std::string& endpoint) {
  MutexLock lock(&state_->mu);
  state_->endpoint = endpoint;
}

HttpAnswer ServeUi::handle(const HttpRequest& request) {
  return state_->handle(state_, request);
}

HttpHandler ServeUi::handler() {
  return [state = state_](const HttpRequest& request) { return state->handle(state, request); };
}

std::string serve_ui_url(const std::string& endpoint, const std::string& token) {
  std::string base = endpoint;
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
  return base + "/?token=" + token;
}

}  // namespace kelmarin
