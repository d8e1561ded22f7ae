#include "llama_server.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>

#include "server_log.h"
#include "util/host.h"
#include "util/text.h"

namespace kelmarin {
namespace {

// ---- the launcher's polling, with a fake clock and a fake process -----------

namespace polling {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child that exits at a set time of the fake clock, or never; waiting on it
// moves the clock on.
class FakeProcess : public Process {
 public:
  FakeProcess(Clock::time_point* now, std::optional<Clock::time_point> exits_at, bool ignores_terminate,
              std::vector<Clock::time_point> writes = {})
      : now_(now), exits_at_(exits_at), ignores_terminate_(ignores_terminate), writes_(std::move(writes)) {}

  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> waits;

  int pid() const override { return 4242; }
  std::optional<int> poll() override {
    if (exits_at_ && *now_ >= *exits_at_) return code_;
    return std::nullopt;
  }
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    waits.push_back(timeout.value_or(-1ms));
    const auto deadline = *now_ + timeout.value_or(1h);
    if (exits_at_ && *exits_at_ <= deadline) {
      *now_ = std::max(*now_, *exits_at_);
    } else {
      *now_ = deadline;
    }
    return poll();
  }
  // Wakes at the first write to the log after now, if one comes before the
  // time-out and the exit.
  void wait_for_output(std::chrono::milliseconds timeout, const CancelToken*) override {
    for (const auto t : writes_) {
      if (t > *now_ && t <= *now_ + timeout && !(exits_at_ && *exits_at_ <= t)) {
        *now_ = t;
        return;
      }
    }
    wait(timeout);
  }
  void terminate() override {
    calls.push_back("terminate");
    if (!ignores_terminate_ && !poll()) {
      exits_at_ = *now_;
      code_ = -15;
    }
  }
  void kill() override {
    calls.push_back("kill");
    exits_at_ = *now_;
    code_ = -9;
  }

 private:
  Clock::time_point* now_;
  std::optional<Clock::time_point> exits_at_;
  bool ignores_terminate_;
  std::vector<Clock::time_point> writes_;
  int code_ = 1;
};

struct Scenario {
  std::string log_text;  // what the "server" writes to its log
  std::optional<std::chrono::milliseconds> exits_after;
  bool ignores_terminate = false;
  std::optional<std::chrono::milliseconds> healthy_after;
  bool generates = true;
  std::optional<std::string> help;  // --help output; nothing: cannot run it
  std::vector<std::chrono::milliseconds> writes;  // when the server writes to its log
};

struct Rig {
  Clock::time_point now{};
  Scenario s;
  std::shared_ptr<FakeProcess> proc;
  std::vector<Argv> started;
  std::filesystem::path log;
  int health_checks = 0, generation_checks = 0, help_runs = 0;
  // The launcher's log directory, of this rig alone.
  std::filesystem::path log_dir = [] {
    auto p = make_temp_file("server-test-logs-", "");
    std::filesystem::remove(p);
    return p;
  }();
  ~Rig() {
    std::error_code ec;
    std::filesystem::remove_all(log_dir, ec);
  }

  // The launcher's settings, logging to this rig's directory.
  LauncherOptions options(int base_port, std::chrono::milliseconds boot_timeout) const {
    LauncherOptions o;
    o.server_bin = "/opt/llama-server";
    o.model = "/m/model.gguf";
    o.base_port = base_port;
    o.boot_timeout = boot_timeout;
    o.log_dir = log_dir;
    return o;
  }

  ServerRuntime runtime() {
    ServerRuntime rt;
    rt.clocks.steady = [this] { return now; };
    rt.start = [this](const Argv& argv, const std::filesystem::path& log_path, const StartOptions&) -> ServerProcess {
      started.push_back(argv);
      log = log_path;
      std::ofstream(log_path) << s.log_text;
      const auto t0 = now;
      std::vector<Clock::time_point> writes;
      for (const auto w : s.writes) writes.push_back(t0 + w);
      proc = std::make_shared<FakeProcess>(
          &now, s.exits_after ? std::optional(t0 + *s.exits_after) : std::nullopt, s.ignores_terminate, writes);
      return proc;
    };
    rt.healthy = [this](int, const HttpHeaders&) {
      ++health_checks;
      return s.healthy_after && now >= Clock::time_point{} + *s.healthy_after && !proc->poll();
    };
    rt.can_generate = [this](int, const HttpHeaders&) {
      ++generation_checks;
      return s.generates;
    };
    rt.help_text = [this](const Argv&, const CancelToken*) {
      ++help_runs;
      return s.help;
    };
    return rt;
  }

  Attempt<ServerProcess> launch(std::chrono::milliseconds boot_timeout,
                                const FlagList& flags = {"-c", "8192"}) {
    LlamaServerLauncher launcher(options(8080, boot_timeout), runtime());
    return launcher.launch(flags);
  }
};

TEST(LaunchPolling, BootedServerIsHandedOverWithItsLog) {
  Rig rig;
  rig.s.healthy_after = 2s;
  auto a = rig.launch(120s);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.reason, "BOOTED");
  EXPECT_EQ(a.handle.value(), rig.proc);
  EXPECT_EQ(dump_json(a.detail), R"({"port": 8080, "server_log": ")" + rig.log.string() + "\"}");
  EXPECT_TRUE(std::filesystem::exists(rig.log));
  EXPECT_TRUE(rig.proc->calls.empty());  // a booted server is not stopped
  EXPECT_EQ(rig.health_checks, 3);       // passes at 0, 1.5 and 3.0 s
  EXPECT_EQ(rig.now - Clock::time_point{}, 3000ms);
  std::filesystem::remove(rig.log);
}

TEST(LaunchPolling, AServerWritingToItsLogIsCheckedSoonerButAtMostEvery50ms) {
  Rig rig;
  rig.s.healthy_after = 520ms;
  for (auto t = 10ms; t <= 600ms; t += 10ms) rig.s.writes.push_back(t);  // a busy log
  ASSERT_TRUE(rig.launch(120s).ok);
  EXPECT_EQ(rig.now - Clock::time_point{}, 550ms);  // passes at 0, 50, ..., 550 ms
  EXPECT_EQ(rig.health_checks, 12);

  Rig quiet;  // one line when it is ready
  quiet.s.healthy_after = 200ms;
  quiet.s.writes = {200ms};
  ASSERT_TRUE(quiet.launch(120s).ok);
  EXPECT_EQ(quiet.now - Clock::time_point{}, 200ms);
  EXPECT_EQ(quiet.health_checks, 2);
}

// Something else answers on the port while the server we started exits: that
// is never our boot. A server that could not bind its port is started again on
// the next one, within the same launch.
TEST(LaunchPolling, AnAnswerWhileOurServerIsGoneIsNoBoot) {
  for (const bool bind_failure : {true, false}) {
    SCOPED_TRACE(bind_failure ? "bind failure" : "crash");
    Clock::time_point now{};
    std::vector<std::string> ports;
    std::vector<std::shared_ptr<FakeProcess>> procs;
    Rig logs;  // for its log directory
    ServerRuntime rt;
    rt.clocks.steady = [&] { return now; };
    rt.start = [&](const Argv& argv, const std::filesystem::path& log, const StartOptions&) -> ServerProcess {
      ports.push_back(argv.at(6));
      const bool first = procs.empty();
      std::ofstream(log) << (first && bind_failure ? "E srv    init: couldn't bind HTTP server socket\n"
                                                   : "I main: model loaded\n");
      procs.push_back(std::make_shared<FakeProcess>(
          &now, first ? std::optional(now + 100ms) : std::nullopt, false));
      return procs.back();
    };
    rt.healthy = [](int, const HttpHeaders&) { return true; };  // the other server always answers
    rt.can_generate = [&](int, const HttpHeaders&) {
      now += 200ms;  // a generation takes a while
      return true;
    };
    rt.port_in_use = [](int) { return false; };
    rt.help_text = [](const Argv&, const CancelToken*) { return std::optional<std::string>(); };
    LlamaServerLauncher launcher(logs.options(8080, 120s), rt);
    const auto a = launcher.launch({"-c", "8192"});
    if (bind_failure) {
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(ports, (std::vector<std::string>{"8080", "8081"}));
      EXPECT_EQ(a.detail["port"], 8081);
      std::filesystem::remove(a.detail["server_log"].get<std::string>());
    } else {
      EXPECT_EQ(a.reason, "died");
      EXPECT_EQ(ports, std::vector<std::string>{"8080"});
    }
    EXPECT_EQ(launcher.calls(), 1);
  }
}

TEST(LaunchPolling, BusyPortsAreSkippedUpToTheLimit) {
  Rig rig;
  rig.s.healthy_after = 0s;
  auto rt = rig.runtime();
  rt.port_in_use = [](int port) { return port < 8083; };
  LlamaServerLauncher launcher(rig.options(8080, 120s), rt);
  auto a = launcher.launch({"-c", "8192"});
  EXPECT_EQ(a.detail["port"], 8083);
  auto b = launcher.launch({"-c", "8192"});
  EXPECT_EQ(b.detail["port"], 8084);  // the next launch goes on from there

  rt.port_in_use = [](int) { return true; };  // everything taken
  LlamaServerLauncher full(rig.options(9000, 120s), rt);
  EXPECT_EQ(full.launch({"-c", "8192"}).detail["port"], 9000 + MAX_PORT_SKIPS);
  for (const auto& att : {a, b}) std::filesystem::remove(att.detail["server_log"].get<std::string>());
  std::filesystem::remove(rig.log);
}

TEST(LaunchPolling, HealthyButCannotGenerateIsNeverSearchedForOutOfMemory) {
  Rig rig;
  rig.s.healthy_after = 0s;
  rig.s.generates = false;
  rig.s.log_text = "CUDA error: out of memory\n";
  auto a = rig.launch(120s);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.reason, "boot-but-cannot-generate");
  EXPECT_FALSE(a.handle.has_value());
  EXPECT_EQ(dump_json(a.detail), R"({"port": 8080, "server_log": ")" + rig.log.string() + "\"}");
  EXPECT_EQ(rig.generation_checks, 1);
  EXPECT_EQ(rig.proc->calls, std::vector<std::string>{"terminate"});
  EXPECT_TRUE(std::filesystem::exists(rig.log));  // kept for the user to read
}

TEST(LaunchPolling, DeathEndsTheSleepEarlyAndIsClassifiedAtOnce) {
  struct Case {
    const char* log;
    const char* reason;
    const char* cause;  // only a death not for memory has one
  };
  for (const Case c : {Case{"loading\nggml_aligned_malloc: insufficient memory\n", "OOM", nullptr},
                       Case{"loading\nerror: invalid argument: --no-mmap\n", "died", "error: invalid argument: --no-mmap"}}) {
    Rig rig;
    rig.s.exits_after = 200ms;
    rig.s.log_text = c.log;
    auto a = rig.launch(120s);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(rig.now - Clock::time_point{}, 200ms);  // not a whole poll interval
    // Our own process is looked at before the port: a dead server is not
    // asked about its health again.
    EXPECT_EQ(rig.health_checks, 1);
    EXPECT_EQ(rig.proc->waits.front(), POLL_INTERVAL);
    EXPECT_EQ(a.detail.contains("cause"), c.cause != nullptr);
    if (c.cause) {
      EXPECT_EQ(a.detail["cause"], c.cause);
    }
    EXPECT_TRUE(std::filesystem::exists(rig.log));
  }
}

TEST(LaunchPolling, TimeOutStopsTheServerAndKillsOneThatIgnoresTheRequest) {
  Rig rig;
  rig.s.ignores_terminate = true;
  auto a = rig.launch(3s);
  EXPECT_EQ(a.reason, "no-boot/timeout");
  EXPECT_EQ(rig.health_checks, 2);  // passes at 0 and 1.5 s; the limit is tested before 3.0
  EXPECT_EQ(rig.proc->calls, (std::vector<std::string>{"terminate", "kill"}));
  // The grace after the terminate request (as measured, a little less), then
  // a bounded wait for the killed tree to be gone.
  ASSERT_GE(rig.proc->waits.size(), 2u);
  const auto grace = rig.proc->waits[rig.proc->waits.size() - 2];
  EXPECT_LE(grace, std::chrono::milliseconds(STOP_GRACE));
  EXPECT_GE(grace, std::chrono::milliseconds(STOP_GRACE) - std::chrono::milliseconds(100));
  EXPECT_LE(rig.proc->waits.back(), std::chrono::milliseconds(KILL_REAP_LIMIT));
  EXPECT_TRUE(std::filesystem::exists(rig.log));

  Rig oom;
  oom.s.log_text = "ggml_vulkan: Device memory allocation of size 4096 failed.\n";
  EXPECT_EQ(oom.launch(3s).reason, "OOM");
  Rig banner;
  banner.s.log_text = "ggml_vulkan: Found 1 Vulkan devices:\n";  // a backend's banner is no sign
  EXPECT_EQ(banner.launch(3s).reason, "no-boot/timeout");
}

TEST(LaunchPolling, ZeroBootTimeoutRunsNoPass) {
  Rig rig;
  rig.s.healthy_after = 0s;
  EXPECT_EQ(rig.launch(0s).reason, "no-boot/timeout");
  EXPECT_EQ(rig.health_checks, 0);
  EXPECT_EQ(rig.proc->calls, std::vector<std::string>{"terminate"});
}

TEST(LaunchPolling, CommandLinePortsAndNoMmapReplacement) {
  Rig rig;
  rig.s.exits_after = 0ms;
  rig.s.help = "usage: llama-server\n--load-mode MODE\n";
  LlamaServerLauncher launcher(rig.options(8080, 1s), rig.runtime());
  launcher.launch({"-c", "8192", "-ngl", "99"});
  EXPECT_EQ(rig.help_runs, 0);  // asked only when a list holds --no-mmap
  launcher.launch({"-c", "4096", "--no-mmap", "-ngl", "99"});
  launcher.launch({"--no-mmap"});
  EXPECT_EQ(rig.help_runs, 1);
  EXPECT_EQ(launcher.calls(), 3);
  ASSERT_EQ(rig.started.size(), 3u);
  EXPECT_EQ(rig.started[0], (Argv{"/opt/llama-server", "-m", "/m/model.gguf", "--host", "127.0.0.1", "--port",
                                  "8080", "-c", "8192", "-ngl", "99", "-lv", "4"}));
  EXPECT_EQ(rig.started[1], (Argv{"/opt/llama-server", "-m", "/m/model.gguf", "--host", "127.0.0.1", "--port",
                                  "8081", "-c", "4096", "--load-mode", "none", "-ngl", "99", "-lv", "4"}));
  EXPECT_EQ(rig.started[2].at(6), "8082");

  // A server that lists --no-mmap, or whose help cannot be had, gets it as planned.
  for (const std::optional<std::string>& help :
       {std::optional<std::string>("--no-mmap  do not memory-map model"), std::optional<std::string>()}) {
    Rig old;
    old.s.help = help;
    LlamaServerLauncher l(old.options(9000, 1s), old.runtime());
    const Argv argv = l.command_line({"--no-mmap"}, 9000);
    EXPECT_EQ(Argv(argv.end() - 3, argv.end()), (Argv{"--no-mmap", "-lv", "4"}));
  }
}

TEST(LaunchPolling, StartFailurePassesThroughAndLeavesNoLog) {
  Rig rig;
  auto rt = rig.runtime();
  rt.start = [&rig](const Argv&, const std::filesystem::path& log, const StartOptions&) -> ServerProcess {
    rig.log = log;
    throw std::runtime_error("cannot start /opt/llama-server: No such file or directory");
  };
  LlamaServerLauncher launcher(rig.options(8080, 1s), rt);
  EXPECT_THROW(launcher.launch({}), std::runtime_error);
  EXPECT_FALSE(rig.log.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.log));
}

// A stop (the token raised from another thread) ends the launch wherever it
// is: nothing started before it, or the attempt's server killed at once even
// while a check of it is under way; launch() then throws LaunchStopped.
TEST(LaunchPolling, AStopEndsTheLaunchWhereverItIs) {
  struct Row {
    const char* where;
    FlagList flags;
    bool starts;  // a server was started before the stop
  };
  const Row rows[] = {
      {"before the launch", {"-c", "8192"}, false},
      {"during the --help query", {"-c", "8192", "--no-mmap"}, false},
      {"while the server loads", {"-c", "8192"}, true},
      {"during the generation check", {"-c", "8192"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    const std::string where = row.where;
    Rig rig;
    CancelToken stop;
    if (where == "before the launch") stop.cancel();
    rig.s.healthy_after = where == "during the generation check" ? std::optional(3s) : std::nullopt;
    auto rt = rig.runtime();
    rt.help_text = [&](const Argv&, const CancelToken* cancel) {
      EXPECT_EQ(cancel, &stop);
      stop.cancel();
      return std::optional<std::string>();
    };
    const auto healthy = rt.healthy;
    rt.healthy = [&, healthy](int port, const HttpHeaders& headers) {
      if (where == "while the server loads" && rig.health_checks == 1) stop.cancel();
      return healthy(port, headers);
    };
    rt.can_generate = [&](int, const HttpHeaders&) {
      ++rig.generation_checks;
      stop.cancel();  // the server is killed under the check, which then fails
      return !rig.proc->poll().has_value();
    };
    LlamaServerLauncher launcher(rig.options(8080, 120s), rt);
    launcher.set_cancel(&stop);
    try {
      launcher.launch(row.flags);
      ADD_FAILURE() << "the launch went on";
    } catch (const LaunchStopped& e) {
      EXPECT_EQ(std::string(e.what()), "the launch was stopped");
    }
    EXPECT_EQ(rig.started.size(), row.starts ? 1u : 0u);
    if (row.starts) {
      EXPECT_EQ(rig.proc->calls.front(), "kill");  // at once, not asked to end
      EXPECT_TRUE(rig.proc->poll().has_value());
      // No further pass after the stop.
      EXPECT_EQ(rig.health_checks, where == "while the server loads" ? 2 : 3);
    }
  }
}

// An unwritable log directory costs no boot: each attempt logs to a private
// temporary file, and the launcher says why once.
TEST(LaunchPolling, AnUnwritableLogDirectoryFallsBackToPrivateTemporaryFiles) {
  Rig rig;
  rig.s.healthy_after = 0s;
  std::filesystem::create_directories(rig.log_dir);
  std::ofstream(rig.log_dir / "not-a-dir") << "x";
  auto rt = rig.runtime();
  LauncherOptions options = rig.options(8080, 120s);
  options.log_dir = rig.log_dir / "not-a-dir" / "logs";  // unwritable whoever runs the test
  LlamaServerLauncher launcher(options, rt);
  std::vector<std::filesystem::path> logs;
  for (int i = 0; i < 2; ++i) {
    const auto a = launcher.launch({"-c", "8192"});
    ASSERT_TRUE(a.ok);
    logs.emplace_back(a.detail["server_log"].get<std::string>());
  }
  EXPECT_NE(logs[0], logs[1]);
  for (const auto& log : logs) {
    EXPECT_EQ(log.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(RE2::FullMatch(log.filename().string(), R"(kelmarin-model-\w{6}\.log)")) << log;
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(log);
  }
  EXPECT_EQ(launcher.log_warning(), "cannot create the log directory " + options.log_dir.string() +
                                        ": Not a directory; server logs go to private temporary files instead");
}

}  // namespace polling

TEST(ServerTrail, OnlyMemoryRunningOutDownToTheFloorMeansTooBig) {
  const auto trail_of = [](std::vector<std::string> results) {
    std::vector<ServerTrailEntry> trail;
    for (auto& r : results) trail.push_back(ServerTrailEntry{"plan", 0, 8080, {}, std::move(r), {}, {}});
    return trail;
  };
  const struct {
    std::vector<std::string> results;
    bool too_big;
  } cases[] = {
      {{"OOM; backoff: ctx 8192 -> 4096", "OOM; backoff: floor reached"}, true},
      {{"died; backoff: ctx 8192 -> 4096", "OOM; backoff: floor reached"}, true},
      {{"OOM; backoff: ctx 8192 -> 4096", "died; backoff: KV f16 -> q8_0",
        "died; stopped: the same error at two configurations; another rung cannot help"},
       false},
      {{"died; stopped: the same error at two configurations; another rung cannot help"}, false},
      {{"no-boot/timeout; backoff: floor reached"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const auto trail = trail_of(c.results);
    EXPECT_EQ(failed_for_memory(trail), c.too_big) << join(c.results, " | ");
    EXPECT_EQ(failure_summary(trail).find("too big for this GPU") != std::string::npos, c.too_big)
        << failure_summary(trail);
  }
}

TEST(ServerTrail, MapsEngineEntriesToStoredShape) {
  Trail trail = {
      Json{{"phase", "cache"},
           {"attempt", 0},
           {"config", FlagList{"-c", "8192"}},
           {"result", "OOM"},
           {"port", 8080}},
      Json{{"attempt", 0},
           {"config", FlagList{"-c", "4096"}},
           {"result", "BOOTED"},
           {"port", 8081},
           {"server_log", "/tmp/a.log"}},
      Json{{"phase", "plan"}, {"attempt", 1}, {"config", FlagList{}}, {"result", "died"}},
  };
  const auto mapped = map_trail(trail);
  ASSERT_EQ(mapped.size(), 3u);
  EXPECT_EQ(dump_json(to_json(mapped[0])),
            R"({"phase": "cache", "attempt": 0, "port": 8080, "flags": ["-c", "8192"], "result": "OOM"})");
  EXPECT_EQ(dump_json(to_json(mapped[1])),
            R"({"phase": "plan", "attempt": 0, "port": 8081, "flags": ["-c", "4096"], "result": "BOOTED", )"
            R"("server_log": "/tmp/a.log"})");
  EXPECT_EQ(dump_json(to_json(mapped[2])),
            R"({"phase": "plan", "attempt": 1, "port": null, "flags": [], "result": "died"})");
}

TEST(ServerChecks, BootTimeoutBodyAndProbesOnADeadPort) {
  auto meta = [](double gb) {
    ModelMeta m;
    m.size_gb = gb;
    return m;
  };
  EXPECT_EQ(scaled_boot_timeout(meta(4.92)).count(), 147);
  EXPECT_EQ(scaled_boot_timeout(meta(10.0)).count(), 300);
  EXPECT_EQ(scaled_boot_timeout(meta(4.0)).count(), 120);
  EXPECT_EQ(scaled_boot_timeout(meta(0.0)).count(), 120);
  EXPECT_EQ(generation_check_body(), R"({"messages": [{"role": "user", "content": "hi"}], "max_tokens": 1})");

  // Port 1 on loopback has no listener here: both checks read as failures.
  const Measurement h = HealthProbe([] { return 1; }).read();
  EXPECT_EQ(h.name, "health");
  EXPECT_EQ(h.value, 0.0);
  EXPECT_EQ(h.unit, "bool");
  EXPECT_EQ(h.source, "measured");
  EXPECT_EQ(CanGenerateProbe([] { return 1; }).read().name, "can_generate");
  EXPECT_FALSE(can_generate(1));
}

}  // namespace
}  // namespace kelmarin
