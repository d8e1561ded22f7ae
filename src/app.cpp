#include "app.h"

#include "interrupt_policy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli.h"
#include "core.h"
#include "fetch_server.h"
#include "gguf.h"
#include "governed.h"
#include "plan.h"
#include "ladder.h"
#include "llama_server.h"
#include "server_log.h"
#include "store.h"
#include "util/browser.h"
#include "util/http_client.h"
#include "util/listen_socket.h"
#include "util/process.h"
#include "util/json.h"
#include "util/text.h"
#include "vram.h"
#include "watchdog.h"
#include "web.h"
#include "instances.h"
#include "secrets.h"

namespace kelmarin {

namespace fs = std::filesystem;

namespace {
// How long the check of the port waits for an answer.
constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{2000};
}  // namespace

int app_port(const std::vector<std::string>& args) {
  if (args.empty()) return WEB_DEFAULT_PORT;
  const std::string& first = args.front();
  if (first.empty() || first.size() > 5 ||
      !std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return WEB_DEFAULT_PORT;
  }
  const int port = std::stoi(first);
  // Digits that name no port are no port either.
  return port >= 1 && port <= 65535 ? port : WEB_DEFAULT_PORT;
}

// ---- self-test ----------------------------------------------------------------

namespace {

// A scratch directory of the self-test's own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
      const fs::path p = fs::temp_directory_path() / ("kelmarin-selftest-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        path_ = p;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory for the self-test");
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A minimal GGUF file: the header and a few metadata entries of a small llama
// model, enough for the reader and the planner.
void write_small_model(const fs::path& path) {
  std::string bytes = "GGUF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto str = [&](const std::string& s) {
    u64(s.size());
    bytes += s;
  };
  constexpr std::uint32_t kTypeU32 = 4, kTypeString = 8;
  u32(3);  // version
  u64(0);  // tensors
  u64(5);  // metadata entries
  str("general.architecture"), u32(kTypeString), str("llama");
  str("general.name"), u32(kTypeString), str("selftest");
  str("llama.block_count"), u32(kTypeU32), u32(4);
  str("llama.context_length"), u32(kTypeU32), u32(4096);
  str("llama.attention.head_count_kv"), u32(kTypeU32), u32(4);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("self-test: " + what);
}

// A launcher that needs no server: the first configuration fails as out of
// memory, the next one boots.
class RehearsalLauncher final : public Launcher<FlagList, int> {
 public:
  Attempt<int> launch(const FlagList&) override {
    Attempt<int> a;
    a.ok = calls_++ > 0;
    a.reason = a.ok ? std::string(REASON_BOOTED) : std::string(REASON_OOM);
    if (a.ok) a.handle = 1;
    a.detail["port"] = 8090 + calls_ - 1;
    return a;
  }

 private:
  int calls_ = 0;
};

// A process that has already ended, for constructing a watchdog that is never
// started.
class EndedProcess final : public Process {
 public:
  int pid() const override { return 0; }
  std::optional<int> poll() override { return 0; }
  std::optional<int> wait(std::optional<std::chrono::milliseconds>) override { return 0; }
  void terminate() override {}
  void kill() override {}
};

// Every part but energy observation, exercised in memory and in `dir`.
void exercise_parts(const fs::path& dir) {
  // Model reader, GPU detection, planner.
  const fs::path model = dir / "selftest.gguf";
  write_small_model(model);
  const ModelMeta meta = read_meta(model.string());
  require(meta.name == "selftest" && meta.n_layers == 4, "the model reader read the wrong metadata");
  const GpuInfo gpu = detect();
  const auto [flags, why] = plan(meta, gpu.free_gb, DEFAULT_CTX);
  require(!flags.empty() && why.requested_ctx == 4096, "the planner gave no usable flags");

  // Command line: its parser and its report.
  const Options options = parse_options({model.string(), "--plan-only"});
  require(options.plan_only && options.model == model.string(), "the command line parsed the wrong options");
  std::ostringstream report_text;
  report(meta, gpu, why, report_text);
  require(report_text.str().find("honest plan") != std::string::npos, "the plan report is empty");

  // Recovery and engine: one step down the ladder, then a run over a launcher
  // that boots its second configuration.
  const auto [lower, change] = backoff(flags, meta);
  require(lower.has_value() && !change.empty(), "the ladder gave up nothing");
  require(looks_like_oom("CUDA error: out of memory"), "the out-of-memory signature does not match");
  Quindle<FlagList, int> engine({}, default_axes(meta), std::make_shared<RehearsalLauncher>(), nullptr, 3);
  const auto outcome = engine.run(flags);
  require(outcome.ok && outcome.trail.size() == 2 && map_trail(outcome.trail).size() == 2,
          "the engine did not walk the ladder");

  // Store and governed launch: the store binding over a database in `dir`.
  const fs::path db = dir / "configs.db";
  StoreAdapter store("selftest", model_hash(model), DEFAULT_CTX, "llama-server", meta, db, "",
                     stored_model_path(model));
  require(!store.lookup().has_value(), "a new store is not empty");
  store.persist(*lower, outcome.trail);
  const auto remembered = store.lookup();
  require(remembered && remembered->config == *lower, "the store did not keep a configuration");
  store.hit(remembered->id);
  const ConfigStore listing = ConfigStore::open_read_only(db);
  require(listing.list_configs().at(0).hits == 1, "the store did not count a hit");
  const auto recent = listing.recent_models();
  require(recent.size() == 1 && recent[0].path == stored_model_path(model),
          "the store lists no recent model");

  // Watchdog: built over a server that has ended, never started.
  const Watchdog watchdog("llama-server", model, meta, gpu, std::make_shared<EndedProcess>(), flags, 8090);
  require(watchdog.port() == 8090, "the watchdog lost its port");

  // Web UI: the page answered through the router, no port bound.
  WebServer web(WEB_DEFAULT_PORT, "llama-server");
  WebRequest get_page;
  get_page.method = "GET";
  get_page.target = "/";
  get_page.host = "127.0.0.1:" + std::to_string(WEB_DEFAULT_PORT);
  const WebResponse page = web.handle(get_page);
  require(page.status == 200 && page.body.find("<title>Kelmarin</title>") != std::string::npos,
          "the web server answered no page");
}

}  // namespace

int selftest(std::ostream& out, std::ostream& err) {
  try {
    {
      ScratchDir dir;
      exercise_parts(dir.path());
    }
    const ServerManifest m = manifest();
    const std::size_t targets = m.targets ? m.targets->size() : 0;
    if (m.version.empty() || targets == 0) throw std::runtime_error("bundled server manifest unreadable");
    out << "SELFTEST OK (manifest " << m.version << ", " << targets << " targets)" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << std::endl;
    return 1;
  }
}

// ---- run ----------------------------------------------------------------------

AppRuntime AppRuntime::real() {
  AppRuntime rt;
  rt.provision = [] { return find_or_fetch_server(); };
  rt.open_browser = [](const std::string& url) { open_in_browser(url); };
  rt.serve = [](int port, const std::string& server, const std::string& server_warning,
                 const std::string& admin_token) {
    web_main(port, server.empty() ? std::nullopt : std::optional<std::string>(server), server_warning,
             admin_token);
  };
  rt.who_holds = [](int port) {
    // Only a process of ours keeps a record naming the port; its token opens
    // the page and reads the state.
    for (const InstanceRecord& record : list_instances()) {
      if (record.port != port || record.token.empty()) continue;
      const HttpResponse r = http_get("http://127.0.0.1:" + std::to_string(port) + "/api/state", PORT_PROBE_TIMEOUT,
                                      {"Authorization: Bearer " + record.token});
      if (r.status != 200) continue;
      try {
        const Json state = parse_json(r.body);
        if (state.is_object() && state.contains("up") && state.contains("events"))
          return HeldPort{PortHolder::our_ui, record.token};
      } catch (const std::exception&) {
        // Not JSON: not ours.
      }
    }
    if (accepts_connections(port, PORT_PROBE_TIMEOUT)) return HeldPort{PortHolder::other, ""};
    return HeldPort{};
  };
  rt.notify = [](const std::string& message) {
    // Without notify-send the terminal line that app_main writes is all.
    (void)run_capture({"notify-send", "--urgency=critical", "Kelmarin", message}, std::chrono::seconds(5),
                      ErrorStream::Discard);
  };
  return rt;
}

void run(int port, const AppRuntime& runtime) {
  // A second start from the desktop finds the first one's page, and a port
  // that something else holds is said where a desktop start can see it.
  if (runtime.who_holds) {
    const HeldPort held = runtime.who_holds(port);
    switch (held.holder) {
      case PortHolder::our_ui: {
        const std::string theirs = web_ui_url(port, held.token);
        std::cout << "Kelmarin UI already runs -> " << theirs << std::endl;
        runtime.open_browser(theirs);
        return;
      }
      case PortHolder::other: {
        const std::string message =
            "cannot serve on 127.0.0.1:" + std::to_string(port) + ": the port is held by another program";
        if (runtime.notify) runtime.notify(message);
        throw std::runtime_error(message);
      }
      case PortHolder::nobody:
        break;
    }
  }
  // Interrupts become data before the timer's thread starts.
  program_interrupts().watch();
  std::string server;
  std::string warning;
  try {
    server = runtime.provision();
    std::cout << "using llama-server: " << printable(server) << std::endl;
  } catch (const std::exception& e) {
    // The web UI still starts; launches then use LLAMA_SERVER or "llama-server".
    const std::string problem = "could not locate/download llama-server (" + std::string(e.what()) + ").";
    const std::string remedy = "Put a llama-server binary on PATH or set LLAMA_SERVER=...";
    std::cout << "WARNING: " << printable(problem) << std::endl;
    std::cout << remedy << std::endl;
    // Started from the desktop there is no terminal: the page says it too.
    warning = problem + " " + remedy;
  }

  // The page's address carries the owner's token, made here so the browser
  // can be sent to it.
  const std::string token = random_secret();
  const std::string url = web_ui_url(port, token);
  // Nothing cancels the timer, and the program does not end before it fired.
  std::thread timer([&runtime, url] {
    std::this_thread::sleep_for(BROWSER_DELAY);
    try {
      runtime.open_browser(url);
    } catch (...) {
      // A browser that cannot be asked is no reason to stop serving.
    }
  });
  try {
    runtime.serve(port, server, warning, token);
  } catch (...) {
    timer.join();
    throw;
  }
  timer.join();
}

int app_main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--selftest") != args.end()) return selftest(std::cout, std::cerr);
  try {
    run(app_port(args));
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << printable(e.what()) << std::endl;
    return 1;
  }
}

}  // namespace kelmarin
