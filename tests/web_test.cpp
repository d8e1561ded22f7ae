// The web UI server. In-process: the router called without a socket, over a
// fake launch, a fake chat endpoint and fake server processes watched by real
// watchdogs with scripted probes and relaunches; run() over real loopback
// sockets. End to end: `kelmarin-web PORT` as a user runs it, driven over real
// loopback HTTP, launching the stand-in llama-server with the fake nvidia-smi
// beside it and a real SQLite file, and leaving nothing running.
#include "web.h"
#include "launch_report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <fstream>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>

#include "plan.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/running_program.h"
#include "support/special_files.h"
#include "util/host.h"
#include "util/listen_socket.h"
#include "util/text.h"
#include "web_page.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeGpuTools;
using testing::GgufWriter;
using testing::RunningProgram;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kWeb = fs::path(KELMARIN_BIN_DIR) / "kelmarin-web";
const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
constexpr auto kHttpLimit = 150s;  // a launch, or a chat; a bound for a hang, not a speed

// ---- loopback helpers ----------------------------------------------------------

// Sends `request` as it stands and reads until the server closes the
// connection; what came back ("" when the connection closed without an answer).
std::string send_raw(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed, or reset because our request was left unread
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string host_line(int port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// ---- in-process fakes ------------------------------------------------------------

// A server process that never sleeps: it ends when told to, or when the test
// says so.
class FakeProcess : public Process {
 public:
  int pid() const override { return 4242; }
  std::optional<int> poll() override {
    std::lock_guard<std::mutex> lock(mu_);
    return code_;
  }
  std::optional<int> wait(std::optional<std::chrono::milliseconds>) override { return poll(); }
  void terminate() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++terminated_;
    if (!code_) code_ = -SIGTERM;
  }
  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!code_) code_ = -SIGKILL;
  }
  void die() {
    std::lock_guard<std::mutex> lock(mu_);
    code_ = -SIGKILL;
  }
  int terminated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return terminated_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<int> code_;
  int terminated_ = 0;
};

class AlwaysHealthy : public Probe {
 public:
  std::string name() const override { return "health"; }
  Measurement read() override { return Measurement("health", 1.0, "bool", "measured"); }
};

struct LaunchCall {
  std::string server;
  std::string model;
  std::int64_t ctx = 0;
  int base_port = 0;
  bool no_cache = false;
};

struct PostCall {
  std::string url;
  std::string body;
  std::chrono::milliseconds timeout{0};
  HttpHeaders headers;
};

constexpr int kPort = 8770;
constexpr double kNow = 1734000000.06;  // event times show 1734000000.1
const FlagList kFlags = {"-c", "8192", "-ngl", "99"};

// A launch that booted: a fake server on `port`, on a GPU whose free memory is
// not measured, so its watchdog watches process and health only and says so
// at once.
LaunchResult booted(std::shared_ptr<FakeProcess> proc, int port) {
  LaunchResult r;
  r.proc = std::move(proc);
  r.port = port;
  r.working = kFlags;
  r.meta.path = "/models/m.gguf";
  r.meta.name = "M";
  r.gpu = GpuInfo{"CPU", "no GPU", "none", 0.0, 0.0};
  r.trail = {ServerTrailEntry{"plan", 0, port, kFlags, "BOOTED", "/tmp/server.log"}};
  r.store_key = StoreKey{"machine", "model-hash", 8192, ""};
  r.elapsed_s = 1.5;
  return r;
}

class WebRoutes : public ::testing::Test {
 protected:
  WebRuntime runtime() {
    WebRuntime rt;
    rt.clocks.wall = [] { return kNow; };
    rt.host.launch = [this](const GovernedRequest& r) {

      std::function<LaunchResult()> next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        on_attempt_ = r.on_attempt;
        launches_.push_back({r.server_bin.string(), r.model_path.string(), r.want_ctx, r.base_port, r.no_cache});
        if (!results_.empty()) {
          next = std::move(results_.front());
          results_.pop_front();
        }
      }
      return next ? next() : LaunchResult{};
    };
    // The models here are names only; a test may make the check fail.
    rt.check_model = [this](const fs::path& model) {
      if (checked_models_fail_) throw std::runtime_error("no such model: " + model.string());
    };
    rt.post = [this](const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                     const HttpHeaders& headers, std::size_t) {
      std::lock_guard<std::mutex> lock(mu_);
      posts_.push_back({url, body, timeout, headers});
      return answer_;
    };
    rt.watchdog.clocks.wall = [] { return kNow; };
    rt.watchdog.health_probe = [](PortFn) -> std::unique_ptr<Probe> {
      return std::make_unique<AlwaysHealthy>();
    };
    rt.watchdog.free_mib = [] { return std::int64_t{-1}; };
    rt.watchdog.relaunch = [this](const fs::path&, const fs::path&, const FlagList& flags, const ModelMeta&,
                                  int) {
      std::lock_guard<std::mutex> lock(mu_);
      RecoveryResult r{nullptr, flags, std::nullopt, {ServerTrailEntry{"plan", 0, 1, flags, "OOM", {}}}};
      if (!relaunches_.empty()) {
        r = relaunches_.front();
        relaunches_.pop_front();
      }
      return r;
    };
    rt.watchdog.db = dir_.path() / "configs.db";
    return rt;
  }
  WebOptions options() {
    WebOptions o;
    o.db = dir_.path() / "configs.db";
    o.launch_base_port = 9100;
    o.run_dir = dir_.path() / "run";
    fs::create_directories(o.run_dir);
    return o;
  }

  void next_launch(std::function<LaunchResult()> result) {
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(std::move(result));
  }
  std::vector<LaunchCall> launches() {
    std::lock_guard<std::mutex> lock(mu_);
    return launches_;
  }
  std::vector<PostCall> posts() {
    std::lock_guard<std::mutex> lock(mu_);
    return posts_;
  }
  void answer_chat(HttpResponse answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
  }
  void next_relaunch(RecoveryResult r) {
    std::lock_guard<std::mutex> lock(mu_);
    relaunches_.push_back(std::move(r));
  }

  WebResponse get(const std::string& target) {
    return get(target, "127.0.0.1:" + std::to_string(web_->port()));
  }
  WebResponse get(const std::string& target, std::optional<std::string> host) {
    return web_->handle({"GET", target, std::move(host), std::nullopt, ""});
  }
  WebResponse post(const std::string& target, const std::string& body,
                   std::optional<std::string> origin = std::nullopt) {
    return web_->handle(
        {"POST", target, "127.0.0.1:" + std::to_string(web_->port()), std::move(origin), body});
  }
  // A POST that must be answered 200 with JSON; the answer.
  Json api(const std::string& target, const std::string& body) {
    const WebResponse r = post(target, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    return parse_json(r.body);
  }
  std::string state() { return get("/api/state").body; }

  // Launches a fake server on `port`; the launch's answer.
  Json launch_fake(const std::shared_ptr<FakeProcess>& proc, int port) {
    next_launch([proc, port] { return booted(proc, port); });
    return api("/api/launch", R"({"model": "/models/m.gguf"})");
  }

  TempDir dir_;
  std::mutex mu_;
  std::vector<LaunchCall> launches_;
  std::deque<std::function<LaunchResult()>> results_;
  std::vector<PostCall> posts_;
  HttpResponse answer_;
  std::deque<RecoveryResult> relaunches_;
  std::atomic<bool> checked_models_fail_{false};
  AttemptCallback on_attempt_;  // the running launch's, for tests that play its attempts
  std::unique_ptr<WebServer> web_ = std::make_unique<WebServer>(kPort, "/opt/llama-server", options(), runtime());
};

const std::string kInfoEvent =
    R"({"t": 1734000000.1, "kind": "info", "msg": "VRAM watch disabled: free VRAM is estimated on this vendor )"
    "(honest) \\u2014 watching process + /health only.\"}";

TEST_F(WebRoutes, StateBeforeAnyLaunch) {
  const WebResponse r = get("/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"up": false, "port": null, "events": []})");
  EXPECT_EQ(web_->current_port(), std::nullopt);
  EXPECT_EQ(web_->server(), "/opt/llama-server");
}

TEST_F(WebRoutes, RoutesByMethodAndTheTargetAsWritten) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "", 200, "text/html"},
      {"GET", "/api/state?x=1", "", 404, "application/json"},
      {"GET", "/api/state/", "", 404, "application/json"},
      {"GET", "/index.html", "", 404, "application/json"},
      {"GET", "/api/launch", "", 404, "application/json"},
      {"POST", "/api/state", "", 404, "application/json"},
      {"POST", "/api/recent", "{}", 404, "application/json"},
      {"GET", "/api/recent?all", "", 404, "application/json"},
      {"POST", "/api/stop?now", R"({"a": 1})", 404, "application/json"},
      {"POST", "/elsewhere", "[1, 2]", 404, "application/json"},
      {"PUT", "/api/launch", "{}", 501, "text/html;charset=utf-8"},
      {"HEAD", "/", "", 501, "text/html;charset=utf-8"},
      {"DELETE", "/api/stop", "", 501, "text/html;charset=utf-8"},
      {"get", "/", "", 501, "text/html;charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const WebResponse r = web_->handle({c.method, c.target, "127.0.0.1:8770", std::nullopt, c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "{}");
    } else if (c.status == 501) {
      EXPECT_NE(r.body.find("Unsupported method ('" + c.method + "')"), std::string::npos);
    }
  }
  EXPECT_EQ(get("/").body, std::string(PAGE));
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(posts().empty());
}

TEST_F(WebRoutes, RefusesForeignHostsAndForeignOriginsOfPosts) {
  const std::vector<std::pair<std::optional<std::string>, bool>> hosts = {
      {"127.0.0.1:8770", true},
      {"localhost:8770", true},
      {"LocalHost:8770", true},
      {"127.0.0.1:8771", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"attacker.example", false},
      {"attacker.example:8770", false},
      {"127.0.0.1:8770.attacker.example", false},
      {"[::1]:8770", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [host, allowed] : hosts) {
    SCOPED_TRACE(host.value_or("(no Host)"));
    const WebResponse r = get("/api/state", host);
    EXPECT_EQ(r.status, allowed ? 200 : 403);
    EXPECT_EQ(r.content_type, "application/json");
    if (!allowed) {
      EXPECT_EQ(r.body, "{}");
    }
  }

  const std::vector<std::pair<std::optional<std::string>, bool>> origins = {
      {std::nullopt, true},
      {"http://127.0.0.1:8770", true},
      {"http://localhost:8770", true},
      {"https://127.0.0.1:8770", false},
      {"http://127.0.0.1:8771", false},
      {"http://attacker.example", false},
      {"null", false},
      {"", false},  // given twice
  };
  for (const auto& [origin, allowed] : origins) {
    SCOPED_TRACE(origin.value_or("(no Origin)"));
    const auto before = launches().size();
    const WebResponse r = post("/api/launch", R"({"model": "/models/m.gguf"})", origin);
    EXPECT_EQ(r.status, allowed ? 200 : 403);
    if (!allowed) {
      EXPECT_EQ(r.body, "{}");
    }
    EXPECT_EQ(launches().size(), before + (allowed ? 1 : 0));
  }
  // A page elsewhere may not even have a body read before it is refused.
  EXPECT_EQ(post("/api/launch", "{not json", "http://attacker.example").status, 403);
  // Reading the page is not guarded by Origin; the Host check covers it.
  EXPECT_EQ(web_->handle({"GET", "/api/state", "127.0.0.1:8770", "http://attacker.example", ""}).status, 200);
}

TEST_F(WebRoutes, BodiesAreJsonOrGetNoAnswer) {
  for (const std::string target : {"/api/launch", "/api/chat", "/api/stop", "/elsewhere"}) {
    SCOPED_TRACE(target);
    EXPECT_THROW(post(target, "{\"model\": "), BadRequest);
    EXPECT_THROW(post(target, "\xff"), BadRequest);
  }
  EXPECT_THROW(post("/api/chat", "[1, 2]"), BadRequest);
  EXPECT_THROW(post("/api/chat", "\"hi\""), BadRequest);
  EXPECT_EQ(post("/api/launch", "").body, R"({"ok": false, "error": "'model'"})");
  EXPECT_EQ(post("/api/launch", R"({"ctx": 4096})").body, R"({"ok": false, "error": "'model'"})");
  EXPECT_EQ(post("/api/launch", "[1, 2]").body,
            R"({"ok": false, "error": "the launch request must be a JSON object"})");
  EXPECT_EQ(post("/api/launch", R"({"model": 7})").body,
            R"({"ok": false, "error": "model must be a path (a JSON string), got 7"})");
  // A client's value quoted in the error is cut.
  const Json long_model = parse_json(post("/api/launch", R"({"model": [")" + std::string(5000, 'm') + R"("]})").body);
  EXPECT_EQ(long_model["error"], "model must be a path (a JSON string), got [\"" + std::string(198, 'm') + "...");
  // A body nested deeper than the parser takes is refused with 400, on every
  // path, and never reaches a route.
  std::string deep(50000, '[');
  deep.append(50000, ']');
  for (const std::string target : {"/api/launch", "/api/chat", "/elsewhere"}) {
    SCOPED_TRACE(target);
    const WebResponse r = post(target, deep);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"ok": false, "error": "JSON nested deeper than 64 levels"})");
  }
  EXPECT_EQ(post("/api/stop", "").body, "{}");
  EXPECT_EQ(post("/api/chat", "").body, R"j({"reply": "(model not running)"})j");
  EXPECT_TRUE(launches().empty());
}

TEST_F(WebRoutes, CtxAndNoCacheAreReadAsTheApiSays) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ctxs = {
      {"", 8192},
      {R"(, "ctx": 8192)", 8192},
      {R"(, "ctx": "8192")", 8192},
      {R"(, "ctx": 8192.9)", 8192},
      {R"(, "ctx": -3.7)", std::nullopt},
      {R"(, "ctx": "0042")", 42},
      {R"(, "ctx": 0)", 0},
      {R"(, "ctx": null)", std::nullopt},
      {R"(, "ctx": "8k")", std::nullopt},
      {R"(, "ctx": " 8192")", std::nullopt},
      {R"(, "ctx": "-5")", std::nullopt},
      {R"(, "ctx": "")", std::nullopt},
      {R"(, "ctx": true)", std::nullopt},
      {R"(, "ctx": [8192])", std::nullopt},
      {R"(, "ctx": 1e30)", std::nullopt},
      {R"(, "ctx": 18446744073709551615)", std::nullopt},
      {R"(, "ctx": "99999999999999999999")", std::nullopt},
  };
  for (const auto& [member, expected] : ctxs) {
    SCOPED_TRACE(member);
    const auto before = launches().size();
    const Json answer = api("/api/launch", R"({"model": "/models/m.gguf")" + member + "}");
    if (expected) {
      ASSERT_EQ(launches().size(), before + 1);
      EXPECT_EQ(launches().back().ctx, *expected);
    } else {
      EXPECT_EQ(launches().size(), before);
      EXPECT_EQ(answer["ok"], false);
      const std::string error = answer["error"];
      EXPECT_TRUE(error.rfind("ctx must be a whole number, got ", 0) == 0 ||
                  error.rfind("ctx must not be negative, got ", 0) == 0)
          << error;
    }
  }
  EXPECT_EQ(api("/api/launch", R"({"model": "m", "ctx": null})")["error"],
            "ctx must be a whole number, got null");

  const std::vector<std::pair<std::string, bool>> no_caches = {
      {"", false},
      {R"(, "no_cache": false)", false},
      {R"(, "no_cache": null)", false},
      {R"(, "no_cache": 0)", false},
      {R"(, "no_cache": 0.0)", false},
      {R"(, "no_cache": "")", false},
      {R"(, "no_cache": [])", false},
      {R"(, "no_cache": {})", false},
      {R"(, "no_cache": true)", true},
      {R"(, "no_cache": 1)", true},
      {R"(, "no_cache": -0.5)", true},
      {R"(, "no_cache": "no")", true},
      {R"(, "no_cache": [0])", true},
      {R"(, "no_cache": {"a": null})", true},
  };
  for (const auto& [member, expected] : no_caches) {
    SCOPED_TRACE(member);
    api("/api/launch", R"({"model": "/models/m.gguf")" + member + "}");
    EXPECT_EQ(launches().back().no_cache, expected);
  }
  const LaunchCall last = launches().back();
  EXPECT_EQ(last.server, "/opt/llama-server");
  EXPECT_EQ(last.model, "/models/m.gguf");
  EXPECT_EQ(last.base_port, 9100);

  // "~/" is the home directory, as in a shell; a "~" elsewhere is a name.
  api("/api/launch", R"({"model": "~/models/m.gguf"})");
  EXPECT_EQ(launches().back().model, (home_dir() / "models/m.gguf").string());
  api("/api/launch", R"({"model": "/models/~/m.gguf"})");
  EXPECT_EQ(launches().back().model, "/models/~/m.gguf");
}

TEST_F(WebRoutes, TheLaunchReportInItsKeyOrderAndJsonForm) {
  LaunchResult r;
  r.meta.path = "/models/mod\u00e8le.gguf";
  r.meta.name = "Mod\u00e8le \u2603";
  r.meta.size_gb = 4.0;
  r.gpu = GpuInfo{"NVIDIA", "Example GPU", "measured", 12.0, 7.5};
  r.why.strategy = "full offload";
  r.why.flags = kFlags;
  r.working = {"-c", "2048", "-ngl", "99", "-fa", "on", "-ctk", "q4_0", "-ctv", "q4_0"};
  r.trail = {ServerTrailEntry{"cache", 0, 9100, kFlags, "OOM", {}},
             ServerTrailEntry{"plan", 0, 9101, r.working, "OOM; backoff: floor reached", {}}};
  r.cache = CacheOutcome::Stale;
  r.elapsed_s = 12.0;
  next_launch([r] { return r; });

  const WebResponse answer = post("/api/launch", R"({"model": "/models/m.gguf"})");
  const std::string expected =
      R"({"model": )" + dump_json(to_json(r.meta)) + R"(, "gpu": )" + dump_json(to_json(r.gpu)) +
      R"(, "plan": )" + dump_json(to_json(r.why)) + R"(, "trail": [)" + dump_json(to_json(r.trail[0])) +
      ", " + dump_json(to_json(r.trail[1])) +
      R"(], "working": ["-c", "2048", "-ngl", "99", "-fa", "on", "-ctk", "q4_0", "-ctv", "q4_0"], "port": null, )"
      R"("ok": false, "lossiness": [)" +
      dump_json(Json(LOSSINESS.at("q4_0"))) +
      R"(], "cache": "stale", "elapsed_s": 12.0, "persisted": false, )"
      R"("failure": "FAILED to boot even at the floor config. Honest: this model is too big for this GPU.", )"
      R"("too_big": true, "server_log": null, "lines": )" + dump_json(to_json(report_lines(r))) + "}";
  EXPECT_EQ(answer.body, expected);
  EXPECT_NE(answer.body.find(R"("name": "Mod\u00e8le \u2603")"), std::string::npos);
  for (const unsigned char c : answer.body) EXPECT_LT(c, 0x80);
  EXPECT_EQ(web_->report(), parse_json(answer.body));

  // Nothing booted: nothing recorded, nothing watched.
  EXPECT_EQ(state(), R"({"up": false, "port": null, "events": []})");

  // What the launch had to do without comes last, when there is any: the
  // store's warnings, then the log directory's.
  r.store_warnings = {"could not remember this configuration: database is locked"};
  r.log_warning = "cannot create the log directory /x: Permission denied; server logs go to private temporary "
                  "files instead";
  next_launch([r] { return r; });
  const Json warned = parse_json(post("/api/launch", R"({"model": "/models/m.gguf"})").body);
  EXPECT_EQ((----warned.end()).key(), "warnings");
  EXPECT_EQ((--warned.end()).key(), "lines");
  EXPECT_EQ(warned["warnings"], Json({r.store_warnings[0], *r.log_warning}));
}

TEST_F(WebRoutes, ALaunchedServerIsWatchedChattedWithAndStopped) {
  ScopedEnv key;
  key.set("LLAMA_API_KEY", "s3cret");  // before any thread: only read from here on
  auto proc = std::make_shared<FakeProcess>();
  const Json report = launch_fake(proc, 9101);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["port"], 9101);
  EXPECT_EQ(report["lossiness"], Json::array());
  EXPECT_EQ(web_->current_port(), 9101);
  // The watchdog says at once that it watches no VRAM here; the event time is
  // rounded to one decimal.
  ASSERT_TRUE(eventually([&] { return state().find("\"kind\"") != std::string::npos; }));
  // While it serves, the state also carries what a reloaded page shows.
  EXPECT_EQ(state(), R"({"up": true, "port": 9101, "events": [)" + kInfoEvent + "], \"report\": " +
                         dump_json(report) + R"(, "endpoint": "http://127.0.0.1:9101/v1", "server": ")" +
                         web_->server() + "\"}");

  answer_chat(
      {200, R"({"choices": [{"message": {"role": "assistant", "content": "Hi <b>there</b>"}}]})", ""});
  EXPECT_EQ(post("/api/chat", R"({"message": "hello"})").body, R"({"reply": "Hi <b>there</b>"})");
  EXPECT_EQ(post("/api/chat", "").body, R"({"reply": "Hi <b>there</b>"})");
  EXPECT_EQ(post("/api/chat", R"({"message": {"x": [1]}})").body, R"({"reply": "Hi <b>there</b>"})");
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "http://127.0.0.1:9101/v1/chat/completions");
  EXPECT_EQ(sent[0].body, R"({"messages": [{"role": "user", "content": "hello"}], "max_tokens": 256})");
  EXPECT_EQ(sent[1].body, R"({"messages": [{"role": "user", "content": ""}], "max_tokens": 256})");
  EXPECT_EQ(sent[2].body, R"({"messages": [{"role": "user", "content": {"x": [1]}}], "max_tokens": 256})");
  EXPECT_EQ(sent[0].timeout, 120s);
  EXPECT_EQ(sent[0].headers, HttpHeaders{"Authorization: Bearer s3cret"});

  EXPECT_EQ(post("/api/stop", "").body, "{}");
  // The stop goes on off the request thread; "up" holds until the server is gone.
  EXPECT_TRUE(eventually([&] { return parse_json(state())["up"] == false; }));
  EXPECT_GE(proc->terminated(), 1);
  EXPECT_EQ(state(), R"({"up": false, "port": null, "events": [)" + kInfoEvent + "]}");
  EXPECT_EQ(web_->report(), report);  // the report stays
  EXPECT_EQ(post("/api/chat", R"({"message": "hello"})").body, R"j({"reply": "(model not running)"})j");
  EXPECT_EQ(posts().size(), 3u);
  EXPECT_EQ(post("/api/stop", "{}").body, "{}");
}

// A key given in the extra flags goes with every chat to the server that has
// it; the report shows it masked, so the page (and the state answer) never
// holds it.
TEST_F(WebRoutes, AKeyAmongTheFlagsGoesWithTheChatAndIsShownMasked) {
  ScopedEnv key;
  key.set("LLAMA_API_KEY", std::nullopt);  // before any thread: only read from here on
  auto proc = std::make_shared<FakeProcess>();
  next_launch([proc] {
    LaunchResult r = booted(proc, 9101);
    r.user = make_user_flags({"--api-key", "web-s3cret", "--jinja"}, {});
    return r;
  });
  const Json report =
      api("/api/launch", R"({"model": "/models/m.gguf", "flags": "--api-key web-s3cret --jinja"})");
  EXPECT_EQ(report["user_flags"], Json::array({"--api-key", "***", "--jinja"}));
  EXPECT_EQ(report["flags_shown"], "-c 8192 -ngl 99 --api-key *** --jinja");
  EXPECT_EQ(state().find("web-s3cret"), std::string::npos);

  answer_chat({200, R"({"choices": [{"message": {"role": "assistant", "content": "hi"}}]})", ""});
  EXPECT_EQ(post("/api/chat", R"({"message": "hello"})").body, R"({"reply": "hi"})");
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers, HttpHeaders{"Authorization: Bearer web-s3cret"});
  EXPECT_EQ(post("/api/stop", "").body, "{}");
  EXPECT_TRUE(eventually([&] { return parse_json(state())["up"] == false; }));
}

TEST_F(WebRoutes, ChatFailuresBecomeShortReplies) {
  launch_fake(std::make_shared<FakeProcess>(), 9101);
  const std::string missing = "(error the answer has no choices[0].message.content)";
  // 79 characters, then a two-byte one: the cut counts characters, not bytes.
  const std::string long_error = std::string(79, 'e') + "\u00e9 and more";
  const std::vector<std::pair<HttpResponse, Json>> cases = {
      {{0, "", long_error}, "(error " + std::string(79, 'e') + "\u00e9)"},
      {{0, "", "Operation timed out after 120000 milliseconds with 0 bytes received"},
       "(error Operation timed out after 120000 milliseconds with 0 bytes received)"},
      {{500, R"({"error": "x"})", ""}, "(error HTTP Error 500: Internal Server Error)"},
      {{401, "", ""}, "(error HTTP Error 401: Unauthorized)"},
      {{200, R"({"choices": []})", ""}, missing},
      {{200, R"({"choices": [{"message": {"role": "assistant"}}]})", ""}, missing},
      {{200, R"({"choices": [{"text": "hi"}]})", ""}, missing},
      {{200, "[1]", ""}, missing},
      {{200, R"({"choices": [{"message": {"content": null}}]})", ""}, nullptr},
  };
  for (const auto& [answer, reply] : cases) {
    SCOPED_TRACE(answer.body + answer.error);
    answer_chat(answer);
    EXPECT_EQ(api("/api/chat", R"({"message": "hi"})")["reply"], reply);
  }
  answer_chat(
      {200, "<html>not json at all, and long enough to be cut somewhere past eighty characters</html>", ""});
  const std::string reply = api("/api/chat", R"({"message": "hi"})")["reply"];
  EXPECT_EQ(reply.rfind("(error [json.exception.parse_error", 0), 0u) << reply;
  EXPECT_EQ(decode_utf8(reply).size(), std::string("(error )").size() + CHAT_ERROR_CHARS);
}

TEST_F(WebRoutes, ALaunchFirstEndsWhatStateRecords) {
  auto first = std::make_shared<FakeProcess>();
  auto second = std::make_shared<FakeProcess>();
  launch_fake(first, 9101);
  int first_ended_before_launch = -1;
  next_launch([&] {
    first_ended_before_launch = first->terminated();
    return booted(second, 9102);
  });
  EXPECT_EQ(api("/api/launch", R"({"model": "/models/m.gguf"})")["port"], 9102);
  EXPECT_GE(first_ended_before_launch, 1);
  EXPECT_EQ(second->terminated(), 0);
  EXPECT_EQ(web_->current_port(), 9102);

  // A request that cannot launch (no model, a model that cannot be read, a
  // bad ctx) is refused before anything is stopped: the model keeps serving.
  EXPECT_EQ(api("/api/launch", "{}")["error"], "'model'");
  EXPECT_EQ(api("/api/launch", R"({"model": "/models/m.gguf", "ctx": -1})")["ok"], false);
  checked_models_fail_ = true;
  EXPECT_EQ(api("/api/launch", R"({"model": "/models/tinyy.gguf"})")["error"], "no such model: /models/tinyy.gguf");
  EXPECT_EQ(second->terminated(), 0);
  Json s = parse_json(state());
  EXPECT_EQ(s["up"], true);
  EXPECT_EQ(s["port"], 9102);

  // A launch that fails after the check has ended the old model: nothing runs.
  checked_models_fail_ = false;
  next_launch([]() -> LaunchResult { throw std::runtime_error("cannot start /opt/llama-server"); });
  EXPECT_EQ(api("/api/launch", R"({"model": "/models/m.gguf"})")["ok"], false);
  EXPECT_GE(second->terminated(), 1);
  s = parse_json(state());
  EXPECT_EQ(s["up"], false);
  EXPECT_EQ(s["port"], nullptr);
  // Nothing of ours runs: a chat goes nowhere, its prompt to no old port.
  const std::size_t sent = posts().size();
  EXPECT_EQ(api("/api/chat", R"({"message": "secret prompt"})")["reply"], "(model not running)");
  EXPECT_EQ(posts().size(), sent);
}

TEST_F(WebRoutes, ALaunchWhileAnotherRunsIsRefusedAndChangesNothing) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto proc = std::make_shared<FakeProcess>();
  next_launch([released, proc] {
    released.wait();
    return booted(proc, 9101);
  });
  auto first =
      std::async(std::launch::async, [&] { return api("/api/launch", R"({"model": "/models/m.gguf"})"); });
  ASSERT_TRUE(eventually([&] { return launches().size() == 1; }));

  EXPECT_EQ(post("/api/launch", R"({"model": "/models/other.gguf"})").body,
            R"({"ok": false, "error": "a launch is already running"})");
  EXPECT_EQ(launches().size(), 1u);
  release.set_value();
  EXPECT_EQ(first.get()["ok"], true);
  EXPECT_EQ(proc->terminated(), 0);  // the refused launch ended nothing
  EXPECT_EQ(web_->current_port(), 9101);

  // The mark goes with the launch, also with one that failed.
  next_launch([]() -> LaunchResult { throw std::runtime_error("/models/m.gguf is not a GGUF file"); });
  EXPECT_EQ(api("/api/launch", R"({"model": "/models/m.gguf"})")["error"],
            "/models/m.gguf is not a GGUF file");
  EXPECT_EQ(api("/api/launch", R"({"model": "/models/m.gguf"})")["ok"], false);
  EXPECT_EQ(launches().size(), 3u);
}

TEST_F(WebRoutes, TheStateShowsALaunchsAttemptsAsTheyEnd) {
  std::promise<void> first_ended, release;
  std::shared_future<void> released = release.get_future().share();
  auto proc = std::make_shared<FakeProcess>();
  next_launch([&, released, proc] {
    AttemptCallback tell;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tell = on_attempt_;
    }
    tell(ServerTrailEntry{"plan", 0, 9101, kFlags, "OOM; backoff: ctx 8192 -> 4096", std::nullopt, std::nullopt});
    first_ended.set_value();
    released.wait();
    return booted(proc, 9102);
  });
  auto launching = std::async(std::launch::async, [&] { return api("/api/launch", R"({"model": "/models/m.gguf"})"); });
  first_ended.get_future().wait();
  Json s = parse_json(state());
  ASSERT_TRUE(s.contains("launching")) << s;
  ASSERT_EQ(s["launching"].size(), 1u);
  EXPECT_EQ(s["launching"][0]["result"], "OOM; backoff: ctx 8192 -> 4096");
  EXPECT_EQ(s["launching"][0]["port"], 9101);
  // The page shows them in the report's words.
  EXPECT_EQ(s["lines"], to_json([] {
              ReportLines lines = launch_heading_lines();
              lines.push_back({Tone::Attempt, "  [plan] attempt 0: OOM; backoff: ctx 8192 -> 4096"});
              return lines;
            }()));
  release.set_value();
  EXPECT_EQ(launching.get()["ok"], true);
  EXPECT_FALSE(parse_json(state()).contains("launching")) << "only while a launch runs";
}

TEST_F(WebRoutes, RecentModelsComeFromTheStoreAndAnUnreadableStoreHasNone) {
  const fs::path db = dir_.path() / "configs.db";
  EXPECT_EQ(get("/api/recent").body, R"({"models": []})");
  EXPECT_FALSE(fs::exists(db)) << "a listing creates no store";
  const auto save = [&](const std::string& name, const std::string& path) {
    ConfigStore::open(db).record_success({"machine", "h-" + path, 8192}, {kFlags, {}, "v", name, path});
  };
  save("<b>M</b>", "/models/m.gguf");
  save("Not UTF-8", "/models/caf\xe9.gguf");  // would reach the page as another path
  save("", "/models/a \"b\".gguf");
  const auto rows = ConfigStore::open_read_only(db).list_configs();
  const WebResponse r = get("/api/recent");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"models": [{"path": "/models/a \"b\".gguf", "name": "", "last": ")" +
                        rows[0].created_at +
                        R"("}, {"path": "/models/m.gguf", "name": "<b>M</b>", "last": ")" +
                        rows[2].created_at + R"("}]})");

  std::ofstream(db, std::ios::trunc) << std::string(4096, 'z');
  const WebResponse broken = get("/api/recent");
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, R"({"models": []})");
}

TEST_F(WebRoutes, TheServerWarningIsInTheStateOnlyWhileThereIsOne) {
  const std::string warning =
      "could not locate/download llama-server (no <network>). Put a llama-server binary on PATH or set "
      "LLAMA_SERVER=...";
  web_->set_server_warning(warning);
  EXPECT_EQ(state(), R"({"up": false, "port": null, "events": [], "server_warning": ")" + warning + "\"}");
  launch_fake(std::make_shared<FakeProcess>(), 9101);
  const Json serving = parse_json(state());
  std::vector<std::string> keys;
  for (const auto& item : serving.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"up", "port", "events", "report", "endpoint", "server",
                                            "server_warning"}));
  web_->set_server_warning("");
  EXPECT_FALSE(parse_json(state()).contains("server_warning"));
}

TEST_F(WebRoutes, ThePortFollowsTheWatchdogAndFallsBackWhenItGivesUp) {
  auto launched = std::make_shared<FakeProcess>();
  auto relaunched = std::make_shared<FakeProcess>();
  const FlagList degraded = {"-c", "8192", "-ngl", "99", "-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0"};
  next_relaunch({relaunched, degraded, 9200, {ServerTrailEntry{"plan", 0, 9200, degraded, "BOOTED", {}}}});
  launch_fake(launched, 9101);

  launched->die();  // the watchdog restarts it on another port
  ASSERT_TRUE(eventually([&] { return web_->current_port() == 9200; }, 60s)) << state();
  answer_chat({200, R"({"choices": [{"message": {"content": "back"}}]})", ""});
  EXPECT_EQ(api("/api/chat", R"({"message": "hi"})")["reply"], "back");
  EXPECT_EQ(posts().back().url, "http://127.0.0.1:9200/v1/chat/completions");
  EXPECT_EQ(parse_json(state())["port"], 9200);

  relaunched->die();  // and now the relaunch boots nothing: it gives up
  // Nothing of ours runs: no port for a chat, and not "up".
  ASSERT_TRUE(eventually([&] { return !web_->current_port(); }, 60s)) << state();
  Json s = parse_json(state());
  EXPECT_EQ(s["up"], false);
  std::vector<std::string> kinds;
  for (const auto& e : s["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"info", "critical", "recovered", "critical", "dead"}));

  // Events stay across launches; the state shows the last five.
  launch_fake(std::make_shared<FakeProcess>(), 9102);
  ASSERT_TRUE(eventually([&] { return parse_json(state())["events"].back()["kind"] == "info"; }));
  s = parse_json(state());
  kinds.clear();
  for (const auto& e : s["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"critical", "recovered", "critical", "dead", "info"}));
  EXPECT_EQ(s["port"], 9102);
}

// ---- run() over loopback, in-process ---------------------------------------------

class WebLoopback : public WebRoutes {
 protected:
  void SetUp() override {
    port_ = testing::free_port_block(1);
    web_ = std::make_unique<WebServer>(port_, "/opt/llama-server", options(), runtime());
  }
  void TearDown() override {
    web_->stop();
    if (runner_.joinable()) runner_.join();
  }
  void serve() {
    runner_ = std::thread([this] { web_->run(); });
    ASSERT_TRUE(eventually([&] { return accepts_connections(port_, 200ms); }));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The owner's credentials, which the door asks for on /api/...
  HttpHeaders owner() const { return {"Authorization: Bearer " + web_->admin_token()}; }

  int port_ = 0;
  std::thread runner_;
};

TEST_F(WebLoopback, AnswersOverHttp11AndCleansUpWhenStopped) {
  serve();
  EXPECT_EQ(web_->port(), port_);
  const std::string raw =
      send_raw(port_, "GET /api/state HTTP/1.1\r\n" + host_line(port_) + "Authorization: Bearer " +
                          web_->admin_token() + "\r\nConnection: close\r\n\r\n");
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw;
  EXPECT_TRUE(RE2::FullMatch(
      raw.substr(0, head_end),
      "HTTP/1\\.1 200 OK\r\n"
      "Server: Kelmarin/[0-9.]+\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Content-Type: application/json\r\n"
      "X-Frame-Options: DENY\r\n"
      "Content-Security-Policy: frame-ancestors 'none'\r\n"
      "Connection: close\r\n"
      "Content-Length: 41"))
      << raw;
  EXPECT_EQ(raw.substr(head_end + 4), R"({"up": false, "port": null, "events": []})");

  // A real client, and a launch through it.
  const HttpResponse page = http_get(url("/"), 10s);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, std::string(PAGE));
  auto proc = std::make_shared<FakeProcess>();
  next_launch([proc] { return booted(proc, 9101); });
  const HttpResponse launched =
      http_post_json(url("/api/launch"), R"({"model": "/models/m.gguf"})", 10s, owner());
  EXPECT_EQ(launched.status, 200);
  EXPECT_EQ(parse_json(launched.body)["ok"], true);
  EXPECT_EQ(http_get(url("/api/state?verbose"), 10s, owner()).status, 404);

  web_->stop();
  runner_.join();
  EXPECT_GE(proc->terminated(), 1);
  EXPECT_FALSE(accepts_connections(port_, 200ms));
  // A launch that finishes after the clean-up is not recorded; its server ends.
  auto late = std::make_shared<FakeProcess>();
  next_launch([late] { return booted(late, 9102); });
  EXPECT_EQ(api("/api/launch", R"({"model": "/models/m.gguf"})")["error"], "the web UI is shutting down");
  EXPECT_GE(late->terminated(), 1);
}

TEST_F(WebLoopback, QuitEndsServingAndTheModel) {
  serve();
  auto proc = std::make_shared<FakeProcess>();
  next_launch([proc] { return booted(proc, 9101); });
  EXPECT_EQ(parse_json(http_post_json(url("/api/launch"), R"({"model": "/models/m.gguf"})", 10s, owner()).body)["ok"],
            true);
  const HttpResponse quit = http_post_json(url("/api/quit"), "{}", 10s, owner());
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{}");
  runner_.join();  // run() returns: serving ended and the clean-up ran
  EXPECT_GE(proc->terminated(), 1);
  EXPECT_FALSE(accepts_connections(port_, 200ms));
}

TEST_F(WebLoopback, ABusyPortIsReportedAfterTheCleanUp) {
  // Something else listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  auto proc = std::make_shared<FakeProcess>();
  launch_fake(proc, 9101);  // recorded before serving, as a launcher could
  try {
    web_->run();
    ADD_FAILURE() << "run() served on a busy port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot serve on 127.0.0.1:" + std::to_string(port_) + ": Address already in use");
  }
  EXPECT_GE(proc->terminated(), 1);
  ::close(fd);
}

// ---- kelmarin-web end to end ------------------------------------------------------

// 1 GB of weights, 32 layers, 8 KV heads of 128: the planned full offload with
// an f16 cache at 8192 needs about 2.2 GiB of the stand-in's GPU memory.
constexpr int kRoomyMib = 8192;

class WebServe : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "web-model.gguf";
    GgufWriter::llama("Web 1B", 32, 8, 32768).write(model_, 1'000'000'000);
    set_free_mib(kRoomyMib);
    fs::create_directories(dir_.path() / "tmp");
    port_ = testing::free_port_block(1);
  }

  void TearDown() override {
    // Whatever a failed test left behind must not outlive it.
    for (int pid : testing::pids_with_arg(model_.string())) ::kill(pid, SIGKILL);
  }

  void set_free_mib(int mib) {
    gpu_.set_state(
        {{"name", "Example GPU"}, {"total_mib", 12288}, {"free_mib", mib}, {"driver_version", "550.54"}});
  }

  std::map<std::string, std::optional<std::string>> env() const {
    auto e = gpu_.env();
    e["QUINDLE_DB"] = (dir_.path() / "store" / "configs.db").string();
    e["HOME"] = dir_.path().string();
    e["TMPDIR"] = (dir_.path() / "tmp").string();  // server logs
    e["XDG_STATE_HOME"] = std::nullopt;  // server logs: HOME/.local/state/kelmarin/logs
    e["LLAMA_SERVER"] = kServer.string();
    for (const char* knob : {"FAKE_LLAMA_LOAD_SECONDS", "FAKE_GPU_FREE_MIB", "LLAMA_API_KEY"})
      e[knob] = std::nullopt;
    // The run folder: HOME/.local/state/kelmarin/run.
    e["XDG_RUNTIME_DIR"] = std::nullopt;
    return e;
  }

  // kelmarin-web on this test's port, once it accepts connections; its
  // banner's token is the owner's from then on.
  std::unique_ptr<RunningProgram> start(std::map<std::string, std::optional<std::string>> e) {
    auto web = std::make_unique<RunningProgram>(Argv{kWeb.string(), std::to_string(port_)}, e);
    const std::string prefix = "Kelmarin UI -> " + url("/?token=");
    EXPECT_TRUE(web->wait_for_output(prefix)) << web->output();
    EXPECT_TRUE(eventually([&] {
      return RE2::PartialMatch(web->output(), RE2::QuoteMeta(prefix) + "([0-9a-f]{64})\n", &token_);
    })) << web->output();
    EXPECT_TRUE(eventually([&] { return accepts_connections(port_, 200ms); }));
    return web;
  }
  std::unique_ptr<RunningProgram> start() { return start(env()); }

  std::string banner() const { return "Kelmarin UI -> " + url("/?token=" + token_) + "\n"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string owner() const { return "Authorization: Bearer " + token_; }

  // Requests as the owner, who has the token.
  HttpResponse get(const std::string& path, HttpHeaders headers = {}) const {
    headers.push_back(owner());
    return http_get(url(path), kHttpLimit, headers);
  }
  HttpResponse post(const std::string& path, const std::string& body, HttpHeaders headers = {}) const {
    headers.push_back(owner());
    return http_post_json(url(path), body, kHttpLimit, headers);
  }
  // A POST answered 200 with JSON; the answer.
  Json api(const std::string& path, const Json& body) const {
    const HttpResponse r = post(path, dump_json(body));
    EXPECT_EQ(r.status, 200) << r.error;
    return parse_json(r.body.empty() ? "null" : r.body);
  }
  Json state() const { return parse_json(get("/api/state").body); }
  Json launch(Json body = Json::object()) const {
    body["model"] = model_.string();
    return api("/api/launch", body);
  }

  std::vector<int> servers() const { return testing::pids_with_arg(model_.string()); }

  TempDir dir_;
  FakeGpuTools gpu_{fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}};
  fs::path model_;
  int port_ = 0;
  std::string token_;  // the running kelmarin-web's admin token
};

std::vector<std::string> kinds_of(const Json& state) {
  std::vector<std::string> kinds;
  for (const auto& e : state["events"]) kinds.push_back(e["kind"]);
  return kinds;
}

TEST_F(WebServe, LaunchChatAndStopOverLoopback) {
  auto web = start();
  EXPECT_EQ(get("/api/state").body, R"({"up": false, "port": null, "events": []})");

  Json body = Json::object();
  body["ctx"] = "8192";
  const Json report = launch(body);
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "gpu", "plan", "trail", "working", "port", "ok",
                                            "lossiness", "cache", "elapsed_s", "persisted", "failure",
                                            "too_big", "server_log", "memory", "lines"}));
  ASSERT_EQ(report["ok"], true) << report;
  // The stand-in logs its buffers as the real server does at -lv 4.
  EXPECT_EQ(report["memory"]["measured"], true) << report["memory"];
  const Json& last_part = report["memory"]["parts"].back();
  EXPECT_EQ(last_part["name"], "total");
  EXPECT_TRUE(last_part["allocated_gb"].is_number()) << last_part;
  EXPECT_EQ(report["persisted"], true);
  EXPECT_EQ(report["failure"], nullptr);
  EXPECT_EQ(report["too_big"], false);
  // The booted server's log, kept in the user's state directory.
  EXPECT_EQ(fs::path(report["server_log"].get<std::string>()).parent_path(),
            dir_.path() / ".local" / "state" / "kelmarin" / "logs");
  EXPECT_EQ(report["cache"], "miss");
  EXPECT_EQ(report["plan"]["requested_ctx"], 8192);
  EXPECT_EQ(report["working"], Json(kFlags));
  EXPECT_EQ(report["lossiness"], Json::array());
  EXPECT_EQ(report["model"]["name"], "Web 1B");
  EXPECT_EQ(report["gpu"]["source"], "measured");
  EXPECT_EQ(report["trail"].size(), 1u);
  const int port = report["port"];
  EXPECT_TRUE(healthy(port));
  EXPECT_EQ(servers().size(), 1u);

  EXPECT_EQ(api("/api/chat", {{"message", "hello"}})["reply"], "Hello from the stand-in server.");
  EXPECT_EQ(parse_json(post("/api/chat", "").body)["reply"], "Hello from the stand-in server.");
  // The watchdog's first measured sample sets its floor.
  ASSERT_TRUE(eventually([&] { return !state()["events"].empty(); }, 30s));
  Json s = state();
  EXPECT_EQ(s["up"], true);
  EXPECT_EQ(s["port"], port);
  EXPECT_EQ(kinds_of(s), std::vector<std::string>{"info"});

  EXPECT_EQ(post("/api/stop", "{}").body, "{}");
  EXPECT_TRUE(eventually([&] { return servers().empty(); }));
  // The stop runs off the request thread: "up" falls once it has finished.
  EXPECT_TRUE(eventually([&] { return state()["up"] == false; }));
  s = state();
  EXPECT_EQ(s["up"], false);
  EXPECT_EQ(s["port"], nullptr);
  EXPECT_EQ(kinds_of(s), std::vector<std::string>{"info"});
  EXPECT_EQ(api("/api/chat", {{"message", "hello"}})["reply"], "(model not running)");
  EXPECT_EQ(post("/api/stop", "").body, "{}");

  // Normal requests leave no trace in the output.
  EXPECT_EQ(web->output(), banner());
  // Serving ends in order: the command line's status.
  web->signal(SIGINT);
  EXPECT_EQ(web->wait(), 0);
}

TEST_F(WebServe, AStreamedChatRelaysTheConversationPieceByPiece) {
  auto e = env();
  const fs::path chats = dir_.path() / "chats.jsonl";
  e["FAKE_LLAMA_CHAT_FILE"] = chats.string();
  e["FAKE_LLAMA_TOKEN_SECONDS"] = "0";
  auto web = start(e);
  // Before a launch the stream says so and ends.
  Json body = {{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}, {"stream", true}};
  EXPECT_EQ(post("/api/chat", dump_json(body)).body, "data: {\"error\": \"(model not running)\"}\n\n");

  ASSERT_EQ(launch()["ok"], true);
  const Json messages = Json::array({{{"role", "system"}, {"content", "be brief"}},
                                     {{"role", "user"}, {"content", "hi"}},
                                     {{"role", "assistant"}, {"content", "Hello"}},
                                     {{"role", "user"}, {"content", "again"}}});
  body["messages"] = messages;
  const HttpResponse r = post("/api/chat", dump_json(body));
  EXPECT_EQ(r.status, 200);
  // One event per piece of the stand-in's reply, then the end.
  std::string joined;
  std::vector<std::string> events;
  for (const auto& part : split(r.body, '\n')) {
    if (part.empty()) continue;
    ASSERT_EQ(part.rfind("data: ", 0), 0u) << r.body;
    events.push_back(part.substr(6));
    const Json event = parse_json(events.back());
    if (event.contains("delta")) joined += event["delta"].get<std::string>();
  }
  ASSERT_GE(events.size(), 3u) << r.body;
  EXPECT_EQ(events.back(), R"({"done": true})");
  EXPECT_EQ(joined, "Hello from the stand-in server.");
  // The whole conversation went to the model, as asked, streamed.
  std::ifstream in(chats);
  std::vector<std::string> sent;
  for (std::string line; std::getline(in, line);) sent.push_back(line);
  ASSERT_FALSE(sent.empty());
  const Json last = parse_json(sent.back());
  EXPECT_EQ(last["messages"], messages);
  EXPECT_EQ(last["stream"], true);
  EXPECT_EQ(post("/api/stop", "{}").body, "{}");
  EXPECT_TRUE(eventually([&] { return servers().empty(); }));
}

TEST_F(WebServe, ALaunchWhereNothingBootsIsNoError) {
  set_free_mib(100);
  auto web = start();
  EXPECT_EQ(post("/api/launch", "").body, R"({"ok": false, "error": "'model'"})");
  const Json report = launch();
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["port"], nullptr);
  EXPECT_FALSE(report["working"].empty());
  ASSERT_FALSE(report["trail"].empty());
  const std::string last = report["trail"].back()["result"];
  EXPECT_NE(last.find("; backoff: floor reached"), std::string::npos) << last;
  EXPECT_EQ(get("/api/state").body, R"({"up": false, "port": null, "events": []})");
  EXPECT_TRUE(servers().empty());
}

TEST_F(WebServe, BadRequestsAreClosedUnansweredAndServingGoesOn) {
  auto web = start();
  const std::string host = host_line(port_) + owner() + "\r\n";
  const std::vector<std::string> unanswered = {
      "POST /api/launch HTTP/1.0\r\n" + host + "Content-Length: 5\r\n\r\n{nope",
      "POST /api/stop HTTP/1.0\r\n" + host + "Content-Length: abc\r\n\r\n{}",
      "POST /api/stop HTTP/1.0\r\n" + host + "Content-Length: -1\r\n\r\n{}",
      "POST /api/chat HTTP/1.0\r\n" + host + "Content-Length: 3\r\n\r\n[1]",
  };
  for (const auto& request : unanswered) {
    SCOPED_TRACE(request);
    EXPECT_EQ(send_raw(port_, request), "");
    EXPECT_EQ(get("/api/state").status, 200);
  }
  // A POST without Content-Length has an empty body, which counts as {}.
  EXPECT_NE(send_raw(port_, "POST /api/launch HTTP/1.0\r\n" + host + "\r\n")
                .find("\r\n\r\n{\"ok\": false, \"error\": \"'model'\"}"),
            std::string::npos);
  EXPECT_EQ(send_raw(port_, "GET /api/state?x=1 HTTP/1.0\r\n" + host + "\r\n")
                .rfind("HTTP/1.0 404 Not Found\r\n", 0),
            0u);
  EXPECT_EQ(send_raw(port_, "PUT /api/launch HTTP/1.0\r\n" + host + "Content-Length: 2\r\n\r\n{}")
                .rfind("HTTP/1.0 501 Not Implemented\r\n", 0),
            0u);
  // A connection that sends nothing is no bad request.
  EXPECT_TRUE(accepts_connections(port_, 1s));

  // A page of another site, straight or through DNS rebinding, gets nothing.
  EXPECT_EQ(
      post("/api/launch", dump_json(Json{{"model", model_.string()}}), {"Origin: http://attacker.example"})
          .status,
      403);
  EXPECT_EQ(get("/api/state", {"Host: attacker.example:" + std::to_string(port_)}).status, 403);
  EXPECT_TRUE(servers().empty());

  const auto lines = split_lines(web->output());
  ASSERT_EQ(lines.size(), 1u + unanswered.size()) << web->output();
  EXPECT_EQ(lines[0] + "\n", banner());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(RE2::PartialMatch(lines[i], R"(^web UI: request from 127\.0\.0\.1:\d+ not answered: .+)"))
        << lines[i];
  }
  EXPECT_NE(lines[2].find("Content-Length"), std::string::npos) << lines[2];
}

TEST_F(WebServe, LaunchingTwiceLeavesOneServerAndOverlapIsRefused) {
  auto e = env();
  e["FAKE_LLAMA_LOAD_SECONDS"] = "2";
  auto web = start(e);
  const int first = launch()["port"];

  auto second = std::async(std::launch::async, [&] { return launch(); });
  // The second launch has ended the first server and is booting its own.
  ASSERT_TRUE(eventually([&] { return !healthy(first) && !servers().empty(); }, 30s));
  EXPECT_EQ(launch(), parse_json(R"({"ok": false, "error": "a launch is already running"})"));
  const Json report = second.get();
  ASSERT_EQ(report["ok"], true) << report;
  const int port = report["port"];
  EXPECT_TRUE(eventually([&] { return servers().size() == 1; }));
  EXPECT_TRUE(healthy(port));
  EXPECT_EQ(state()["port"], port);
}

// The web UI's port is a front door: the page is open to all, the API only to
// the owner (by the token, or the cookie the page's address trades it for),
// and everything else is the OpenAI surface of the model launched last.
TEST_F(WebServe, TheDoorGuardsTheApiAndRelaysToTheModelLaunchedLast) {
  auto e = env();
  e["FAKE_LLAMA_LOAD_SECONDS"] = "1";
  auto web = start(e);
  EXPECT_EQ(http_get(url("/"), kHttpLimit).status, 200);
  // The icon a browser asks for is the web UI's to answer, at once, with no model.
  EXPECT_EQ(http_get(url("/favicon.ico"), 5s).status, 404);
  EXPECT_EQ(http_get(url("/api/state"), kHttpLimit).status, 401);
  EXPECT_EQ(http_get(url("/api/state"), kHttpLimit, {"Authorization: Bearer " + std::string(64, '0')}).status, 401);
  EXPECT_EQ(http_post_json(url("/api/launch"), dump_json(Json{{"model", model_.string()}}), kHttpLimit).status, 401);
  EXPECT_EQ(get("/api/state").status, 200);

  // The page's address: its token becomes a cookie and leaves the address.
  const std::string exchanged =
      send_raw(port_, "GET /?token=" + token_ + " HTTP/1.0\r\n" + host_line(port_) + "\r\n");
  EXPECT_EQ(exchanged.rfind("HTTP/1.0 303 ", 0), 0u) << exchanged;
  EXPECT_TRUE(RE2::PartialMatch(exchanged, "\r\nLocation: /\r\n")) << exchanged;
  std::string cookie;
  ASSERT_TRUE(RE2::PartialMatch(exchanged, "\r\nSet-Cookie: ([^;\r]+); HttpOnly; SameSite=Strict; Path=/\r\n", &cookie))
      << exchanged;
  EXPECT_EQ(cookie.substr(cookie.find('=') + 1), token_);
  EXPECT_EQ(http_get(url("/api/state"), kHttpLimit, {"Cookie: " + cookie}).status, 200);
  EXPECT_EQ(send_raw(port_, "GET /?token=" + std::string(64, '0') + " HTTP/1.0\r\n" + host_line(port_) + "\r\n")
                .rfind("HTTP/1.0 403 ", 0),
            0u);

  const std::string completion =
      dump_json(Json{{"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 8}});
  const auto ask = [&] { return http_post_json(url("/v1/chat/completions"), completion, kHttpLimit); };
  const auto replied = [](const HttpResponse& r) {
    return r.status == 200 && r.body.find("Hello from the stand-in server.") != std::string::npos;
  };
  // Sent before there is any model: it waits for the first one.
  auto early = std::async(std::launch::async, ask);
  const Json first = launch();
  ASSERT_EQ(first["ok"], true) << first;
  const HttpResponse early_answer = early.get();
  EXPECT_TRUE(replied(early_answer)) << early_answer.status << " " << early_answer.body << early_answer.error;
  const Json models = parse_json(http_get(url("/v1/models"), kHttpLimit).body);
  ASSERT_EQ(models["data"].size(), 1u) << models;
  EXPECT_EQ(models["data"][0]["id"], "web-model");
  EXPECT_EQ(models["data"][0]["state"], "ready");
  EXPECT_TRUE(replied(ask()));

  // A second launch: the same port, and a request sent while the new model
  // loads is answered once it is ready.
  auto second = std::async(std::launch::async, [&] { return launch(); });
  ASSERT_TRUE(eventually([&] { return !healthy(first["port"].get<int>()) && !servers().empty(); }, 30s));
  auto during = std::async(std::launch::async, ask);
  const Json report = second.get();
  ASSERT_EQ(report["ok"], true) << report;
  const HttpResponse during_answer = during.get();
  EXPECT_TRUE(replied(during_answer)) << during_answer.status << " " << during_answer.body << during_answer.error;
  EXPECT_EQ(parse_json(http_get(url("/v1/models"), kHttpLimit).body)["data"][0]["state"], "ready");
  EXPECT_TRUE(replied(ask()));
  EXPECT_EQ(web->output(), banner());
}

// A llama-server behind a wrapper script whose --version and --help queries
// hang (each runs a shell marked "{script} query {option}" that sleeps).
fs::path slow_query_server(const fs::path& dir) {
  const fs::path script = dir / "slow-server";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "case \"$1\" in --version|--help) /bin/sh -c '/bin/sleep 600; :' \"$0 query $1\"; exit 0;; esac\n"
                        << "exec '" << kServer.string() << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A stop during a launch ends it wherever it is, with everything it started,
// at once: the launch answers that it was stopped, nothing is remembered, and
// the next request finds no launch running.
TEST_F(WebServe, AStopDuringALaunchEndsItAndEverythingItStarted) {
  const fs::path wrapper = slow_query_server(dir_.path());
  struct Row {
    const char* phase;
    const char* query;  // the query under way; nullptr: the server is booting
  };
  const Row rows[] = {{"booting", nullptr}, {"the --version query", "--version"}, {"the --help query", "--help"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    auto e = env();
    e["LLAMA_SERVER"] = wrapper.string();
    // Booting takes longer than any answer may: only the stop ends it.
    e["FAKE_LLAMA_LOAD_SECONDS"] = row.query ? "0.1" : "600";
    if (row.query && std::string(row.query) == "--help") {
      // A MoE model too big for the GPU is planned with --no-mmap, which the
      // launcher first asks the server's --help about.
      GgufWriter::llama("Web MoE", 32, 8, 32768).u32("llama.expert_count", 8).write(model_, 1'000'000'000);
      set_free_mib(600);
    }
    auto web = start(e);
    auto launched = std::async(std::launch::async, [&] { return launch(); });
    const std::string query_marker = wrapper.string() + " query " + (row.query ? row.query : "");
    ASSERT_TRUE(eventually([&] {
      return row.query ? !testing::pids_with_arg(query_marker).empty() : !servers().empty();
    }, 30s));
    // The page's Stop reads this: a launch runs, though no server is up.
    const Json during = state();
    EXPECT_EQ(during["up"], false);
    EXPECT_TRUE(during.contains("launching")) << during;

    EXPECT_EQ(post("/api/stop", "{}").body, "{}");
    EXPECT_EQ(launched.get(), parse_json(R"({"ok": false, "error": "the launch was stopped"})"));
    EXPECT_TRUE(eventually([&] { return testing::pids_with_arg(dir_.path().string()).empty(); }))
        << "left running: " << testing::pids_with_arg(dir_.path().string()).size();
    const Json after = state();
    EXPECT_EQ(after["up"], false);
    EXPECT_FALSE(after.contains("launching")) << after;
    EXPECT_EQ(parse_json(get("/api/recent").body)["models"], Json::array());
    web->signal(SIGINT);
    EXPECT_EQ(web->wait(), 0);
  }
}

// A model path that is no regular file is refused at once, and the launch
// leaves nothing behind that would refuse the next one.
TEST_F(WebServe, ALaunchOfAPipeOrADeviceIsRefusedAtOnce) {
  const testing::SpecialFiles special(dir_.path());
  auto web = start();
  for (const auto& entry : special.entries()) {
    SCOPED_TRACE(entry.kind);
    Json refused = Json::object();
    refused["ok"] = false;
    refused["error"] = entry.path.string() + entry.reason;
    EXPECT_EQ(api("/api/launch", {{"model", entry.path.string()}}), refused);
  }
  // Not "a launch is already running": the one before it has ended.
  EXPECT_EQ(launch()["ok"], true);
}

// The inode of the socket listening on 127.0.0.1:`port`, from /proc/net/tcp.
std::string listening_inode(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, st, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (loc == local && st == "0A") return inode;  // 0A: LISTEN
  }
  return "";
}

// What the descriptors of process `pid` point at.
std::vector<std::string> descriptor_targets(int pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(fs::read_symlink(it->path(), ec).string());
  }
  return out;
}

// A server that ignores stop requests is still ended, launch after launch; a
// mistyped launch keeps the model that runs; no server holds the UI's socket;
// and a killed kelmarin-web leaves neither a server nor its port behind.
TEST_F(WebServe, ServersEndWhateverTheyIgnoreAndHoldNothingOfOurs) {
  auto e = env();
  e["FAKE_LLAMA_IGNORE_TERM"] = "1";
  auto web = start(e);
  const std::string ui_socket = "socket:[" + listening_inode(port_) + "]";
  ASSERT_NE(ui_socket, "socket:[]");
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const Json report = launch();
    ASSERT_EQ(report["ok"], true) << report;
    ASSERT_EQ(servers().size(), 1u);
    const int server = servers().front();
    for (const auto& target : descriptor_targets(server)) EXPECT_NE(target, ui_socket);

    // A path that names no model: refused, and the model serves on.
    const Json typo = api("/api/launch", {{"model", (dir_.path() / "tinyy.gguf").string()}});
    EXPECT_EQ(typo["ok"], false);
    EXPECT_EQ(servers(), std::vector<int>{server});
    EXPECT_EQ(state()["up"], true);

    EXPECT_EQ(post("/api/stop", "{}").body, "{}");
    EXPECT_TRUE(eventually([&] { return servers().empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return state()["up"] == false; }));
  }

  ASSERT_EQ(launch()["ok"], true);
  ::kill(web->pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return servers().empty(); }));
  web->wait();
  web.reset();
  auto again = start();  // the port is ours to bind again at once
  EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(WebServe, TheWatchdogRestartsTheServerAndChatFollows) {
  auto web = start();
  const Json first = launch();
  ASSERT_EQ(first["ok"], true) << first;
  ASSERT_TRUE(eventually([&] { return state()["events"].size() == 1; }, 30s));  // the floor

  ASSERT_EQ(servers().size(), 1u);
  ::kill(servers()[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return state()["events"].size() == 3; }, 90s)) << state();
  Json s = state();
  EXPECT_EQ(kinds_of(s), (std::vector<std::string>{"info", "critical", "recovered"}));
  const std::string recovered = s["events"][2]["msg"];
  int new_port = 0;
  ASSERT_TRUE(RE2::PartialMatch(recovered, R"( on port (\d+) )", &new_port)) << recovered;
  EXPECT_EQ(s["port"], new_port);
  EXPECT_EQ(s["up"], true);
  EXPECT_EQ(api("/api/chat", {{"message", "still there?"}})["reply"], "Hello from the stand-in server.");

  // A new launch starts from what survived; the events of both launches stay.
  const Json second = launch();
  ASSERT_EQ(second["ok"], true) << second;
  EXPECT_EQ(second["cache"], "hit");
  EXPECT_EQ(second["lossiness"], first["lossiness"]) << "a killed server costs no rung";
  ASSERT_TRUE(eventually([&] { return state()["events"].size() == 4; }, 30s));
  ASSERT_TRUE(eventually([&] { return servers().size() == 1; }));
  ::kill(servers()[0], SIGKILL);
  ASSERT_TRUE(eventually([&] { return kinds_of(state()).back() == "recovered"; }, 90s)) << state();
  s = state();
  EXPECT_EQ(kinds_of(s),
            (std::vector<std::string>{"critical", "recovered", "info", "critical", "recovered"}));
  double t = 0;
  for (const auto& event : s["events"]) {
    EXPECT_GE(event["t"].get<double>(), t);
    t = event["t"];
    EXPECT_EQ(round_to(t, 1), t);
  }

  web->signal(SIGTERM);
  EXPECT_EQ(web->wait(), 0);
  EXPECT_TRUE(eventually([&] { return servers().empty(); }));
}

TEST_F(WebServe, ThePortIsCheckedBoundAndBoundAgain) {
  RunningProgram bad({kWeb.string(), "eighty"}, env());
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.output().find("PORT must be a whole number, got 'eighty'"), std::string::npos)
      << bad.output();

  {
    auto web = start();
    EXPECT_EQ(get("/api/state").status, 200);  // leaves a closed connection behind
    RunningProgram second({kWeb.string(), std::to_string(port_)}, env());
    EXPECT_EQ(second.wait(), 1);
    // The banner comes only once the port is bound.
    EXPECT_EQ(second.output(), "cannot serve on 127.0.0.1:" + std::to_string(port_) + ": Address already in use\n");
    web->signal(SIGINT);
    EXPECT_EQ(web->wait(), 0);
  }
  // Right away on the same port.
  auto again = start();
  EXPECT_EQ(get("/api/state").status, 200);
}

}  // namespace
}  // namespace kelmarin
