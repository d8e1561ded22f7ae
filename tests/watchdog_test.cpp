// The watchdog in-process, driven cycle by cycle with a fake clock, scripted
// probes, fake processes and a fake relaunch over a real database file; and
// end to end against the stand-in llama-server and nvidia-smi.
#include "watchdog.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "governed.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGpuTools;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kDash = "\xE2\x80\x94";  // U+2014
const std::string kLost =
    " " + kDash + " controlled restart (the generation in flight is LOST; that is the honest cost). ";
constexpr std::chrono::milliseconds kThreadBound = 60s;  // generous: for a thread that must end, not a speed

// ---- fakes -------------------------------------------------------------------

// A server process that never sleeps: it ends when told to, or when the test
// says so.
class FakeProcess : public Process {
 public:
  explicit FakeProcess(int pid = 4242) : pid_(pid) {}

  int pid() const override { return pid_; }
  std::optional<int> poll() override {
    std::lock_guard<std::mutex> lock(mu_);
    return code_;
  }
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("wait");
    waits_.push_back(timeout.value_or(-1ms));
    return code_;
  }
  void terminate() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back("terminate");
      if (!ignores_terminate_ && !code_) code_ = -15;
      hook = on_terminate_;
    }
    if (hook) hook();
  }
  void kill() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("kill");
    if (!code_) code_ = -9;
  }

  void exit_with(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    code_ = code;
  }
  void ignore_terminate() {
    std::lock_guard<std::mutex> lock(mu_);
    ignores_terminate_ = true;
  }
  void on_terminate(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_terminate_ = std::move(hook);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The time-out of each wait, in order.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  const int pid_;
  mutable std::mutex mu_;
  std::optional<int> code_;
  bool ignores_terminate_ = false;
  std::function<void()> on_terminate_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Health readings from a script (healthy once it runs out), noting the port
// asked each time and the thread's name.
struct HealthScript {
  std::deque<bool> script;
  std::function<void()> on_read;  // runs inside each read
  std::vector<int> ports;
  std::set<std::string> threads;
};

class ScriptedHealthProbe : public Probe {
 public:
  ScriptedHealthProbe(PortFn port_fn, std::shared_ptr<HealthScript> s)
      : port_fn_(std::move(port_fn)), s_(s) {}
  std::string name() const override { return "health"; }
  Measurement read() override {
    s_->ports.push_back(port_fn_());
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    s_->threads.insert(name);
    if (s_->on_read) s_->on_read();
    bool ok = true;
    if (!s_->script.empty()) {
      ok = s_->script.front();
      s_->script.pop_front();
    }
    return Measurement("health", ok ? 1.0 : 0.0, "bool", "measured");
  }

 private:
  PortFn port_fn_;
  std::shared_ptr<HealthScript> s_;
};

// VRAM readings from a script; nothing in a slot means the read throws. When
// the script runs out, 5000 MiB measured.
class ScriptedVramProbe : public Probe {
 public:
  std::deque<std::optional<Measurement>> script;
  int reads = 0;

  std::string name() const override { return "vram_free"; }
  Measurement read() override {
    ++reads;
    if (script.empty()) return Measurement("vram_free", 5000, "MiB", "measured");
    auto next = script.front();
    script.pop_front();
    if (!next) throw std::runtime_error("nvidia-smi went away");
    return *next;
  }
};

Measurement measured(double mib) {
  return Measurement("vram_free", mib, "MiB", "measured");
}

std::vector<std::string> kinds(const std::vector<WatchdogEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

std::vector<std::string> raw_column(const fs::path& db, const std::string& sql) {
  std::vector<std::string> out;
  if (!fs::exists(db)) return out;
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(conn, sql);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::vector<std::string> stored_details(const fs::path& db) {
  return raw_column(db, "SELECT detail FROM events ORDER BY id");
}

std::vector<std::string> stored_trails(const fs::path& db) {
  return raw_column(db, "SELECT trail FROM configs ORDER BY id");
}

// ---- in-process fixture ------------------------------------------------------

class WatchdogCycle : public ::testing::Test {
 protected:
  static constexpr int kPort = 8100;
  static constexpr std::int64_t kFreeAtTrigger = 777;

  WatchdogCycle() {
    meta_.name = "Test Model";
    meta_.n_layers = 32;
    meta_.size_gb = 4.0;
  }

  WatchdogRuntime runtime() {
    WatchdogRuntime rt;
    rt.clocks.wall = [this] { return now_ + wall_shift_; };
    rt.clocks.steady = [this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(now_)));
    };
    rt.health_probe = [h = health_](PortFn port_fn) -> std::unique_ptr<Probe> {
      return std::make_unique<ScriptedHealthProbe>(std::move(port_fn), h);
    };
    rt.vram_probe = vram_;
    rt.free_mib = [this] {
      ++free_queries_;
      return kFreeAtTrigger;
    };
    rt.relaunch = [this](const fs::path& bin, const fs::path& model, const FlagList& flags,
                         const ModelMeta& meta, int port) {
      EXPECT_EQ(bin, "/opt/llama-server");
      EXPECT_EQ(model, "/models/m.gguf");
      EXPECT_EQ(meta.name, meta_.name);
      relaunches_.emplace_back(flags, port);
      return relaunch_(flags, port);
    };
    rt.db = db_;
    return rt;
  }

  WatchdogOptions options(std::optional<std::int64_t> floor = std::nullopt,
                          std::optional<StoreKey> key = StoreKey{"f00dfeedf00dfeed", "0123456789abcdef", 8192, ""},
                          Seconds interval = 2s) {
    WatchdogOptions o;
    o.interval = interval;
    o.floor_mb = floor;
    o.on_event = [this](const std::string& kind, const std::string& msg) {
      std::lock_guard<std::mutex> lock(told_mu_);
      told_.emplace_back(kind, msg);
      if (on_event_) on_event_(kind, msg);
    };
    o.store_key = std::move(key);
    o.runtime = runtime();
    o.server_log = server_log_;
    return o;
  }

  std::unique_ptr<Watchdog> make(const GpuInfo& gpu, std::optional<std::int64_t> floor = std::nullopt,
                                 std::optional<StoreKey> key = StoreKey{"f00dfeedf00dfeed",
                                                                        "0123456789abcdef", 8192, ""},
                                 Seconds interval = 2s, const FlagList* flags = nullptr) {
    return std::make_unique<Watchdog>("/opt/llama-server", "/models/m.gguf", meta_, gpu, server_,
                                      flags ? *flags : flags_, kPort, options(floor, std::move(key), interval));
  }

  // The watched server's log: `text` is what it wrote so far.
  void server_writes(const std::string& text) {
    if (!server_log_) server_log_ = dir_.path() / ("llama-server-" + std::to_string(++logs_) + ".log");
    std::ofstream(*server_log_, std::ios::app) << text;
  }

  // One cycle, `dt` seconds after the previous one.
  void cycle(Watchdog& wd, double dt = 2.0) {
    now_ += dt;
    wd.check();
  }

  // One cycle per measured free figure.
  void samples(Watchdog& wd, std::initializer_list<double> frees, double dt = 2.0) {
    for (double f : frees) {
      vram_->script.push_back(measured(f));
      cycle(wd, dt);
    }
  }

  // The relaunch that boots at once on the port it was given, `took` seconds
  // after it was called.
  void relaunch_boots(double took = 12.0) {
    relaunch_ = [this, took](const FlagList& flags, int port) {
      now_ += took;
      RecoveryResult r;
      r.proc = next_server_;
      r.flags = flags;
      r.port = port;
      r.trail.push_back(ServerTrailEntry{"plan", 0, port, flags, "BOOTED", "/tmp/llama-server-x.log", std::nullopt});
      return r;
    };
  }

  const GpuInfo nvidia_{"NVIDIA", "Fake RTX", "measured", 12.0, 8.0};
  ModelMeta meta_;
  const FlagList flags_ = {"-c", "8192", "-ngl", "99"};
  const FlagList q8_flags_ = {"-c", "8192", "-ngl", "99", "-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0"};
  const std::string q8_change_ = "KV f16 -> q8_0 + flash-attn (keep context)";

  TempDir dir_;
  fs::path db_ = dir_.path() / "configs.db";
  // The store the runs wrote, read as the listings read it.
  ConfigStore store() const { return ConfigStore::open_read_only(db_); }
  std::optional<fs::path> server_log_;
  int logs_ = 0;
  double now_ = 1'700'000'000.0;  // the steady clock, in seconds
  double wall_shift_ = 0.0;       // the wall clock minus the steady one
  std::shared_ptr<HealthScript> health_ = std::make_shared<HealthScript>();
  std::shared_ptr<ScriptedVramProbe> vram_ = std::make_shared<ScriptedVramProbe>();
  int free_queries_ = 0;
  std::shared_ptr<FakeProcess> server_ = std::make_shared<FakeProcess>(1001);
  std::shared_ptr<FakeProcess> next_server_ = std::make_shared<FakeProcess>(1002);
  std::vector<std::pair<FlagList, int>> relaunches_;
  std::function<RecoveryResult(const FlagList&, int)> relaunch_;
  std::mutex told_mu_;
  std::vector<std::pair<std::string, std::string>> told_;
  std::function<void(const std::string&, const std::string&)> on_event_;
};

TEST_F(WatchdogCycle, FloorIsCalibratedFromTheFirstMeasuredSampleCutToWholeMiB) {
  auto wd = make(nvidia_);
  EXPECT_TRUE(wd->vram_armed());
  samples(*wd, {600.9, 8000});
  EXPECT_EQ(wd->floor_mb(), 240);
  ASSERT_EQ(wd->events().size(), 1u);
  EXPECT_EQ(wd->events()[0].kind, "info");
  EXPECT_EQ(wd->events()[0].msg, "VRAM floor auto-calibrated: 240 MiB (free after boot: 600 MiB)");

  auto given = make(nvidia_, 1234);
  samples(*given, {2000, 8000});
  EXPECT_EQ(given->floor_mb(), 1234);
  EXPECT_TRUE(given->events().empty());
}

TEST_F(WatchdogCycle, TwoSamplesUnderTheFloorRestartOneStepDown) {
  relaunch_boots();
  auto wd = make(nvidia_, 400);
  samples(*wd, {1000, 350});
  EXPECT_TRUE(relaunches_.empty());
  EXPECT_TRUE(wd->events().empty());

  samples(*wd, {250});
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered"}));
  EXPECT_EQ(wd->events()[0].msg, "VRAM floor crossed: 250 MiB free < 400 MiB" + kLost + "VRAM now: 777 MiB");
  EXPECT_EQ(free_queries_, 1);
  ASSERT_EQ(relaunches_.size(), 1u);
  EXPECT_EQ(relaunches_[0], std::make_pair(q8_flags_, kPort)) << "one step down, on the same port";
  EXPECT_EQ(server_->calls(), (std::vector<std::string>{"terminate", "wait"}));
}

TEST_F(WatchdogCycle, ThreeFailedHealthProbesInARowRestartEvenWithVramFine) {
  relaunch_boots();
  health_->script = {false, false, true, false, false};
  auto wd = make(nvidia_, 400);
  for (int i = 0; i < 5; ++i) cycle(*wd);
  EXPECT_TRUE(wd->events().empty());
  EXPECT_EQ(vram_->reads, 5) << "a failed probe still samples VRAM";

  health_->script = {false};
  cycle(*wd);
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered"}));
  EXPECT_EQ(wd->events()[0].msg, "/health lost 3 consecutive probes" + kLost + "VRAM now: 777 MiB");
  EXPECT_EQ(health_->ports, std::vector<int>(6, kPort));
}

TEST_F(WatchdogCycle, DeadServerRestartsWithItsExitCodeAndIsKilledWhenItWillNotEnd) {
  relaunch_boots();
  auto wd = make(nvidia_, 400);
  cycle(*wd);
  server_->exit_with(-9);
  cycle(*wd);
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered"}));
  EXPECT_EQ(wd->events()[0].msg, "server process died (exit -9)" + kLost + "VRAM now: 777 MiB");
  EXPECT_EQ(health_->ports.size(), 1u) << "a dead server is not probed";

  // The relaunched server hangs on to life: terminate, up to 15 s, kill, and
  // wait for it to be gone so its port is free.
  next_server_->ignore_terminate();
  server_ = next_server_;
  next_server_ = std::make_shared<FakeProcess>(1003);
  health_->script = {false, false, false};
  for (int i = 0; i < 3; ++i) cycle(*wd);
  EXPECT_EQ(server_->calls(), (std::vector<std::string>{"terminate", "wait", "kill", "wait"}));
  ASSERT_FALSE(server_->waits().empty());
  EXPECT_LE(server_->waits()[0], 15s);
  EXPECT_GT(server_->waits()[0], 14s);
  EXPECT_EQ(wd->proc(), next_server_);
}

TEST_F(WatchdogCycle, UnusableVramReadingsAreDroppedWithoutTouchingTheCount) {
  const std::optional<Measurement> unusable[] = {
      Measurement("vram_free", 2000, "MiB", "estimated"), Measurement("vram_free", 0, "MiB", "none"),
      std::nullopt,  // the read throws
  };
  relaunch_boots();
  for (const auto& reading : unusable) {
    SCOPED_TRACE(reading ? reading->source : "throws");
    relaunches_.clear();
    server_ = std::make_shared<FakeProcess>();
    auto uncalibrated = make(nvidia_);
    vram_->script.push_back(reading);
    cycle(*uncalibrated);
    EXPECT_EQ(uncalibrated->floor_mb(), std::nullopt) << "no sample, no calibration";
    EXPECT_TRUE(uncalibrated->events().empty());

    auto wd = make(nvidia_, 400);
    samples(*wd, {300});
    vram_->script.push_back(reading);
    cycle(*wd);
    EXPECT_TRUE(relaunches_.empty());
    samples(*wd, {300});
    EXPECT_EQ(relaunches_.size(), 1u) << "the dropped reading neither counted nor reset the count";
  }
}

TEST_F(WatchdogCycle, EveryMeasuredSampleIsToldCutToWholeMiBAndNoUnusableOne) {
  std::vector<std::int64_t> told;
  WatchdogOptions o = options(400);
  o.on_vram_sample = [&told](std::int64_t mib) { told.push_back(mib); };
  Watchdog wd("/opt/llama-server", "/models/m.gguf", meta_, nvidia_, server_, flags_, kPort, std::move(o));
  vram_->script = {measured(5000.7), Measurement("vram_free", 2000, "MiB", "estimated"), std::nullopt,
                   measured(350), measured(4000)};
  relaunch_boots();
  for (int i = 0; i < 5; ++i) cycle(wd);
  EXPECT_EQ(told, (std::vector<std::int64_t>{5000, 350, 4000}));
}

TEST_F(WatchdogCycle, UnarmedWatchdogSaysSoWatchesProcessAndHealthOnly) {
  const GpuInfo unarmed[] = {
      {"Apple", "Apple Silicon (unified)", "estimated", 16.0, 11.2},
      {"AMD", "AMD Radeon Graphics", "estimated", 8.6, 7.3},
      {"CPU", "no GPU detected", "none", 0.0, 0.0},
      {"NVIDIA", "Fake RTX", "estimated", 8.0, 6.8},
  };
  relaunch_boots();
  for (const auto& gpu : unarmed) {
    SCOPED_TRACE(gpu.vendor + " " + gpu.source);
    server_ = std::make_shared<FakeProcess>();
    auto first = make(gpu);
    EXPECT_FALSE(first->vram_armed());
    first->stop();
    first->run();
    ASSERT_EQ(first->events().size(), 1u);
    EXPECT_EQ(first->events()[0].kind, "info");
    EXPECT_EQ(first->events()[0].msg, "VRAM watch disabled: free VRAM is estimated on this vendor (honest) " +
                                          kDash + " watching process + /health only.");

    auto wd = make(gpu);
    health_->script = {false, false, false};
    for (int i = 0; i < 3; ++i) cycle(*wd);
    ASSERT_FALSE(wd->events().empty());
    EXPECT_EQ(wd->events()[0].msg, "/health lost 3 consecutive probes" + kLost + "VRAM now: -1 MiB");
    EXPECT_EQ(vram_->reads, 0);
    EXPECT_EQ(free_queries_, 0);
    EXPECT_EQ(wd->floor_mb(), std::nullopt);
  }
}

TEST_F(WatchdogCycle, SoftAlertIsAnEventOnly) {
  auto wd = make(nvidia_, 420);
  samples(*wd, {1000, 925, 850, 775});
  ASSERT_EQ(kinds(wd->events()), std::vector<std::string>{"soft-alert"});
  EXPECT_EQ(wd->events()[0].msg, "VRAM trend -38 MiB/s -> floor (420 MiB) in ~9s at current trend");
  EXPECT_TRUE(relaunches_.empty()) << "a soft alert takes no action";
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(WatchdogCycle, RestartReplacesTheServerTogetherAndStartsCountingAfresh) {
  relaunch_ = [this](const FlagList& flags, int port) {
    now_ += 12.04;
    RecoveryResult r;
    r.proc = next_server_;
    r.flags = with_flag(flags, "-c", std::int64_t{4096});  // the relaunch stepped further down
    r.port = port + 1;
    r.trail = {ServerTrailEntry{"plan", 0, port, flags, "OOM; backoff: ctx 8192 -> 4096", std::nullopt, std::nullopt},
               ServerTrailEntry{"plan", 1, port + 1, r.flags, "BOOTED", "/tmp/x.log", std::nullopt}};
    return r;
  };
  const FlagList reached = {"-c", "4096", "-ngl", "99", "-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0"};
  auto wd = make(nvidia_);
  health_->script = {true, false, false, false, true};
  samples(*wd, {1000, 395, 390});  // floor 400; health failures 2 when VRAM restarts
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"info", "critical", "recovered"}));
  EXPECT_EQ(wd->events()[2].msg, "server back in 12.0s at degraded config (" + q8_change_ +
                                     ") on port 8101 " + kDash +
                                     " flags: -c 4096 -ngl 99 -fa on -ctk q8_0 -ctv q8_0");
  EXPECT_EQ(wd->proc(), next_server_);
  EXPECT_EQ(wd->flags(), reached);
  EXPECT_EQ(wd->port(), kPort + 1);
  EXPECT_EQ(wd->floor_mb(), 400);

  // Counts start again: one more failed probe and one more sample under the
  // floor are not a third and a second; the old samples are gone, so no trend.
  samples(*wd, {395, 600});
  EXPECT_EQ(wd->events().size(), 3u);
  EXPECT_EQ(health_->ports.back(), kPort + 1) << "the probe follows the new port";

  EXPECT_EQ(stored_details(db_),
            std::vector<std::string>{R"j({"reason": "VRAM floor crossed: 390 MiB free < 400 MiB", )j"
                                     R"j("vram_mib_at_trigger": 777, "recovered_flags": )j" +
                                     dump_json(Json(reached)) + R"j(, "recovery_s": 12.0})j"});
  const auto rows = store().list_configs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "active");
  EXPECT_EQ(rows[0].flags, reached);
  EXPECT_EQ(rows[0].server, "after-watchdog-restart");
  EXPECT_EQ(rows[0].model, "Test Model");
  EXPECT_EQ(rows[0].want_ctx, 8192);
  EXPECT_EQ(rows[0].machine, "f00dfeedf00dfeed");
  EXPECT_EQ(rows[0].model_hash, "0123456789abcdef");
  EXPECT_EQ(rows[0].model_path, "/models/m.gguf");
  EXPECT_EQ(stored_trails(db_),
            std::vector<std::string>{R"j([{"phase": "watchdog", "result": )j"
                                     R"j("survived: VRAM floor crossed: 390 MiB free < 400 MiB"}])j"});
}

TEST_F(WatchdogCycle, WithoutAStoreKeyTheSameEventsAndNoRecord) {
  relaunch_boots();
  meta_.name.reset();
  std::vector<std::vector<WatchdogEvent>> runs;
  for (const bool keyed : {true, false}) {
    server_ = std::make_shared<FakeProcess>();
    auto wd = keyed ? make(nvidia_, 400) : make(nvidia_, 400, std::nullopt);
    samples(*wd, {300, 300});  // the floor: a step down, so a configuration row
    runs.push_back(wd->events());
    if (keyed) {
      ASSERT_EQ(store().list_configs().size(), 1u);
      EXPECT_EQ(store().list_configs()[0].model, "") << "a model without a name";
      fs::remove(db_);
    }
  }
  ASSERT_EQ(runs[0].size(), 2u);
  ASSERT_EQ(runs[1].size(), runs[0].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    EXPECT_EQ(runs[1][i].kind, runs[0][i].kind);
    EXPECT_EQ(runs[1][i].msg, runs[0][i].msg);
  }
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(WatchdogCycle, NothingLeftOnTheLadderEndsTheWatchdog) {
  const FlagList floor_flags = {"-c", "2048", "-ngl", "1", "-fa", "on", "-ctk", "q4_0", "-ctv", "q4_0"};
  ASSERT_FALSE(backoff(floor_flags, meta_).first);
  server_writes("main: model loaded\n");
  const auto wd = make(nvidia_, 400, StoreKey{"f00dfeedf00dfeed", "0123456789abcdef", 8192, ""}, 1ms, &floor_flags);
  server_writes("CUDA error: out of memory\n");
  server_->exit_with(-11);
  wd->start();
  ASSERT_TRUE(wd->join(kThreadBound)) << "the thread ends by itself";
  EXPECT_TRUE(wd->stopped());
  EXPECT_TRUE(wd->dead());
  EXPECT_EQ(wd->failure(), std::nullopt);
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "dead"}));
  EXPECT_EQ(wd->events()[1].msg,
            "back-off floor reached " + kDash + " nothing left to degrade; not restarting.");
  EXPECT_TRUE(relaunches_.empty());
  EXPECT_EQ(stored_details(db_),
            std::vector<std::string>{R"j({"reason": "server process died (exit -11)", )j"
                                     R"j("vram_mib_at_trigger": 777, "recovered_flags": null, )j"
                                     R"j("recovery_s": null})j"});
  EXPECT_TRUE(store().list_configs().empty());
}

TEST_F(WatchdogCycle, RelaunchWhereNothingBootsEndsTheWatchdogWithTheResults) {
  relaunch_ = [this](const FlagList& flags, int port) {
    now_ += 3.46;
    RecoveryResult r;
    r.flags = flags;
    r.trail = {ServerTrailEntry{"plan", 0, port, flags, "OOM; backoff: KV q8_0 -> q4_0 (keep context)", {}, std::nullopt},
               ServerTrailEntry{"plan", 1, port + 1, flags, "died; backoff: ctx 8192 -> 4096", {}, std::nullopt}};
    return r;
  };
  auto wd = make(nvidia_, 400);
  server_->exit_with(1);
  cycle(*wd);
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "dead"}));
  EXPECT_EQ(wd->events()[1].msg,
            "could not recover after 3.5s (trail: ['OOM; backoff: KV q8_0 -> q4_0 (keep context)', "
            "'died; backoff: ctx 8192 -> 4096'])");
  EXPECT_TRUE(wd->stopped());
  EXPECT_TRUE(wd->dead());
  EXPECT_EQ(wd->proc(), server_);
  EXPECT_EQ(stored_details(db_),
            std::vector<std::string>{R"j({"reason": "server process died (exit 1)", )j"
                                     R"j("vram_mib_at_trigger": 777, "recovered_flags": null, )j"
                                     R"j("recovery_s": 3.5})j"});
  EXPECT_TRUE(store().list_configs().empty());
}

TEST_F(WatchdogCycle, StopAfterTheOldServerIsStoppedRelaunchesNothing) {
  relaunch_boots();
  auto wd = make(nvidia_, 400);
  Watchdog* raw = wd.get();
  server_->on_terminate([raw] { raw->stop(); });
  health_->script = {false, false, false};
  for (int i = 0; i < 3; ++i) cycle(*wd);
  EXPECT_EQ(kinds(wd->events()), std::vector<std::string>{"critical"});
  EXPECT_TRUE(relaunches_.empty());
  EXPECT_EQ(wd->proc(), server_);
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(WatchdogCycle, StopWhileProbingActsOnNothing) {
  relaunch_boots();
  auto wd = make(nvidia_, 400);
  health_->script = {false, false, false};
  for (int i = 0; i < 2; ++i) cycle(*wd);
  health_->on_read = [raw = wd.get()] { raw->stop(); };  // the owner stops during the third probe
  cycle(*wd);
  EXPECT_TRUE(wd->events().empty());
  EXPECT_TRUE(server_->calls().empty()) << "the owner stops its server itself";
  EXPECT_EQ(vram_->reads, 2);
}

TEST_F(WatchdogCycle, StopDuringTheRelaunchTerminatesTheNewServerAndKeepsTheOld) {
  std::unique_ptr<Watchdog> wd;
  relaunch_ = [&](const FlagList& flags, int port) {
    wd->stop();
    RecoveryResult r;
    r.proc = next_server_;
    r.flags = flags;
    r.port = port + 2;
    r.trail = {ServerTrailEntry{"plan", 0, port, flags, "BOOTED", "/tmp/x.log", std::nullopt}};
    return r;
  };
  wd = make(nvidia_, 400);
  server_->exit_with(-9);
  cycle(*wd);
  EXPECT_EQ(kinds(wd->events()), std::vector<std::string>{"critical"});
  EXPECT_EQ(next_server_->calls(), std::vector<std::string>{"terminate"}) << "terminated, not waited for";
  EXPECT_EQ(wd->proc(), server_);
  EXPECT_EQ(wd->flags(), flags_);
  EXPECT_EQ(wd->port(), kPort);
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(WatchdogCycle, EventsCarryTheirTimeAndReachTheCallbackInOrder) {
  relaunch_boots(0.5);
  now_ = 1'700'000'000.126;
  auto wd = make(nvidia_);
  samples(*wd, {2000}, 0.0);
  server_->exit_with(0);
  cycle(*wd, 1.0);
  const auto events = wd->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(dump_json(to_json(events[0])),
            R"j({"t": 1700000000.13, "kind": "info", )j"
            R"j("msg": "VRAM floor auto-calibrated: 400 MiB (free after boot: 2000 MiB)"})j");
  EXPECT_EQ(events[1].t, round_to(1'700'000'001.126, 2));
  EXPECT_EQ(events[2].msg.substr(0, 19), "server back in 0.5s");
  EXPECT_NE(dump_json(to_json(events[1])).find(R"j( \u2014 controlled restart)j"), std::string::npos);
  std::lock_guard<std::mutex> lock(told_mu_);
  ASSERT_EQ(told_.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(told_[i], std::make_pair(events[i].kind, events[i].msg));
  }
}

// ---- which restarts cost a rung ---------------------------------------------------

TEST_F(WatchdogCycle, OnlyAMemoryCauseCostsARung) {
  struct Case {
    const char* what;
    bool hangs;            // /health lost, else the process died
    std::string banner;    // written before the watchdog took the server over
    std::string later;     // written while watched
    bool steps_down;
  };
  const Case cases[] = {
      {"died, clean log", false, "main: model loaded\n", "slot launch_slot_: processing task\n", false},
      {"died, out of memory while serving", false, "main: model loaded\n",
       "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 512.00 MiB on device 0: cudaMalloc failed: out of "
       "memory\n",
       true},
      {"hung, out of memory while serving", true, "", "CUDA error: out of memory\n", true},
      {"hung, clean log", true, "", "slot launch_slot_: processing task\n", false},
      {"the backend's name in the boot banner is no sign", false,
       "ggml_metal_init: allocating\nggml_vulkan: Found 1 Vulkan devices\n", "srv  update_slots: all idle\n",
       false},
      {"no log known", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(db_);
    relaunches_.clear();
    server_ = std::make_shared<FakeProcess>();
    next_server_ = std::make_shared<FakeProcess>(1002);
    server_log_.reset();
    relaunch_boots();
    if (!c.banner.empty() || !c.later.empty()) server_writes(c.banner);
    auto wd = make(nvidia_, 400);
    if (server_log_) server_writes(c.later);
    if (c.hangs) {
      health_->script = {false, false, false};
      for (int i = 0; i < 3; ++i) cycle(*wd);
    } else {
      server_->exit_with(-9);
      cycle(*wd);
    }

    ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered"}));
    ASSERT_EQ(relaunches_.size(), 1u);
    const FlagList& reached = c.steps_down ? q8_flags_ : flags_;
    EXPECT_EQ(relaunches_[0], std::make_pair(reached, kPort));
    EXPECT_EQ(wd->flags(), reached);
    const std::string tail = " on port 8100 " + kDash + " flags: " + join(reached, " ");
    EXPECT_EQ(wd->events()[1].msg, c.steps_down ? "server back in 12.0s at degraded config (" + q8_change_ + ")" + tail
                                                : "server back in 12.0s at the same config (no sign of memory "
                                                  "trouble)" + tail);
    // Every restart is recorded; only a step down is a new configuration.
    ASSERT_EQ(store().list_events().size(), 1u);
    EXPECT_EQ(store().list_events()[0].detail["recovered_flags"], Json(reached));
    EXPECT_EQ(store().list_events()[0].detail["recovery_s"], 12.0);
    EXPECT_EQ(store().list_configs().size(), c.steps_down ? 1u : 0u);
  }
}

TEST_F(WatchdogCycle, TheSameConfigurationRestartedWithinTheWindowStepsDown) {
  relaunch_boots(1.0);
  auto wd = make(nvidia_, 400);
  auto die = [&](double after) {
    auto dying = std::dynamic_pointer_cast<FakeProcess>(wd->proc());
    next_server_ = std::make_shared<FakeProcess>();
    dying->exit_with(-9);
    cycle(*wd, after);
  };
  die(2);
  die(9 * 60);  // the same flags again, under 10 minutes after the last restart
  std::vector<FlagList> from;
  for (const auto& r : relaunches_) from.push_back(r.first);
  EXPECT_EQ(from, (std::vector<FlagList>{flags_, q8_flags_}));
  EXPECT_EQ(store().list_configs().size(), 1u) << "one step down, one row";
  EXPECT_EQ(store().list_events().size(), 2u);

  // The window is a setting.
  relaunches_.clear();
  server_ = std::make_shared<FakeProcess>();
  auto o = options(400);
  o.same_config_window = 30s;
  Watchdog short_window("/opt/llama-server", "/models/m.gguf", meta_, nvidia_, server_, flags_, kPort,
                        std::move(o));
  server_->exit_with(1);
  cycle(short_window);
  std::dynamic_pointer_cast<FakeProcess>(short_window.proc())->exit_with(1);
  next_server_ = std::make_shared<FakeProcess>();
  cycle(short_window, 31);
  ASSERT_EQ(relaunches_.size(), 2u);
  EXPECT_EQ(relaunches_[1].first, flags_);
}

TEST_F(WatchdogCycle, ASameConfigRelaunchThatHadToStepDownIsAStepDown) {
  relaunch_ = [this](const FlagList& flags, int port) {
    RecoveryResult r;
    r.proc = next_server_;
    r.flags = q8_flags_;
    r.port = port + 1;
    r.trail = {ServerTrailEntry{"plan", 0, port, flags, "OOM; backoff: " + q8_change_, std::nullopt, std::nullopt},
               ServerTrailEntry{"plan", 1, port + 1, q8_flags_, "BOOTED", "/tmp/x.log", std::nullopt}};
    return r;
  };
  auto wd = make(nvidia_, 400);
  server_->exit_with(1);
  cycle(*wd);
  ASSERT_EQ(relaunches_.size(), 1u);
  EXPECT_EQ(relaunches_[0].first, flags_) << "no memory trouble: the same flags first";
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered"}));
  EXPECT_EQ(wd->events()[1].msg, "server back in 0.0s at degraded config (" + q8_change_ + ") on port 8101 " +
                                     kDash + " flags: " + join(q8_flags_, " "));
  const auto rows = store().list_configs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].flags, q8_flags_);
}

TEST_F(WatchdogCycle, TheRelaunchedServersLogIsTheOneReadNext) {
  // The relaunch hands over a server whose log says nothing yet; its later
  // out-of-memory line is what makes the next restart step down.
  const fs::path next_log = dir_.path() / "relaunched.log";
  std::ofstream(next_log) << "ggml_vulkan: Found 1 Vulkan devices\nmain: model loaded\n";
  relaunch_ = [&](const FlagList& flags, int port) {
    RecoveryResult r;
    r.proc = next_server_;
    r.flags = flags;
    r.port = port;
    r.trail = {ServerTrailEntry{"plan", 0, port, flags, "BOOTED", next_log.string(), std::nullopt}};
    return r;
  };
  server_writes("main: model loaded\n");
  auto wd = make(nvidia_, 400);
  server_writes("CUDA error: out of memory\n");  // the old server's log is not read again
  server_->exit_with(-9);
  cycle(*wd, 2);
  auto relaunched = next_server_;
  next_server_ = std::make_shared<FakeProcess>();
  relaunched->exit_with(-9);
  cycle(*wd, 20 * 60);
  std::ofstream(next_log, std::ios::app) << "cudaMalloc failed: out of memory\n";
  relaunched = next_server_;
  next_server_ = std::make_shared<FakeProcess>();
  relaunched->exit_with(-9);
  cycle(*wd, 20 * 60);
  std::vector<FlagList> from;
  for (const auto& r : relaunches_) from.push_back(r.first);
  EXPECT_EQ(from, (std::vector<FlagList>{q8_flags_, q8_flags_, backoff(q8_flags_, meta_).first.value()}));
}

// ---- the store never ends the watching ---------------------------------------------

TEST_F(WatchdogCycle, ARestartThatCannotBeRecordedIsAWarningAndWatchingGoesOn) {
  struct Case {
    const char* what;
    bool locked;  // else the database path is a directory
    const char* error;
  };
  const Case cases[] = {
      {"locked past the busy time-out", true, "database is locked"},
      {"unopenable path", false, "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    db_ = dir.path() / "configs.db";
    server_ = std::make_shared<FakeProcess>();
    next_server_ = std::make_shared<FakeProcess>(1002);
    relaunch_boots();
    auto wd = make(nvidia_, 400);
    std::optional<SQLite::Database> holder;
    if (c.locked) {
      holder.emplace(db_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      holder->exec("BEGIN EXCLUSIVE");
    } else {
      fs::create_directory(db_);
    }
    samples(*wd, {300, 300});  // a step down: both an event row and a configuration row are due
    ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered", "warning"}));
    const std::string msg = wd->events()[2].msg;
    EXPECT_TRUE(msg.starts_with("could not record the restart in " + db_.string() + ": ")) << msg;
    EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(" " + kDash + " watching goes on")) << msg;
    EXPECT_FALSE(wd->stopped());
    EXPECT_FALSE(wd->dead());
    EXPECT_EQ(wd->proc(), next_server_) << "the restart stands";
    EXPECT_EQ(wd->flags(), q8_flags_);

    // The store is back; a later hang is still noticed, recovered and recorded.
    if (c.locked) {
      holder->exec("ROLLBACK");
      holder.reset();
    } else {
      fs::remove(db_);
    }
    next_server_ = std::make_shared<FakeProcess>(1003);
    health_->script = {false, false, false};
    for (int i = 0; i < 3; ++i) cycle(*wd);
    EXPECT_EQ(kinds(wd->events()),
              (std::vector<std::string>{"critical", "recovered", "warning", "critical", "recovered"}));
    EXPECT_EQ(wd->proc(), next_server_);
    ASSERT_EQ(store().list_events().size(), 1u);
    EXPECT_EQ(store().list_events()[0].detail["reason"], "/health lost 3 consecutive probes");
  }
}

// ---- clocks ------------------------------------------------------------------------

TEST_F(WatchdogCycle, DurationsFollowTheSteadyClockAndEventsTheWallClock) {
  relaunch_ = [this](const FlagList& flags, int port) {
    now_ += 12.0;
    wall_shift_ -= 3600.0;  // the wall clock is set back an hour meanwhile
    RecoveryResult r;
    r.proc = next_server_;
    r.flags = flags;
    r.port = port;
    return r;
  };
  auto wd = make(nvidia_, 400);
  samples(*wd, {300, 300});
  ASSERT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered"}));
  EXPECT_TRUE(wd->events()[1].msg.starts_with("server back in 12.0s ")) << wd->events()[1].msg;
  EXPECT_EQ(store().list_events()[0].detail["recovery_s"], 12.0);
  EXPECT_DOUBLE_EQ(wd->events()[1].t - wd->events()[0].t, 12.0 - 3600.0);

  // Samples taken across a wall clock set forward still give the true trend.
  server_ = std::make_shared<FakeProcess>();
  auto trend = make(nvidia_, 420);
  wall_shift_ += 7200.0;
  samples(*trend, {1000, 925, 850, 775});
  ASSERT_EQ(kinds(trend->events()), std::vector<std::string>{"soft-alert"});
  EXPECT_EQ(trend->events()[0].msg, "VRAM trend -38 MiB/s -> floor (420 MiB) in ~9s at current trend");
}

// ---- the thread ----------------------------------------------------------------

TEST_F(WatchdogCycle, StopBeforeACycleEndsTheThreadWithoutChecking) {
  auto wd = make(nvidia_, 400, std::nullopt, 3600s);
  wd->start();
  wd->stop();
  EXPECT_TRUE(wd->join(kThreadBound));
  EXPECT_TRUE(wd->stopped());
  EXPECT_TRUE(wd->events().empty());
  EXPECT_TRUE(health_->ports.empty());
  EXPECT_EQ(vram_->reads, 0);
  EXPECT_THROW(wd->start(), std::logic_error);
}

TEST_F(WatchdogCycle, ThreadRestartsAndGoesOnWatchingUntilStopped) {
  relaunch_boots();
  std::promise<void> recovered;
  on_event_ = [&](const std::string& kind, const std::string&) {
    if (kind == "recovered") recovered.set_value();
  };
  health_->script = {false, false, false};
  auto wd = make(nvidia_, 400, std::nullopt, 1ms);
  wd->start();
  ASSERT_EQ(recovered.get_future().wait_for(kThreadBound), std::future_status::ready);
  EXPECT_FALSE(wd->stopped()) << "back to watching";
  EXPECT_FALSE(wd->dead());
  wd->stop();
  ASSERT_TRUE(wd->join(kThreadBound));
  EXPECT_EQ(health_->threads, std::set<std::string>{"watchdog"});
  EXPECT_EQ(kinds(wd->events()), (std::vector<std::string>{"critical", "recovered"}));
}

TEST_F(WatchdogCycle, FailureInsideARestartEndsTheThreadWithoutAnEvent) {
  struct Case {
    const char* what;
    bool relaunch_throws;
    bool callback_throws;
    const char* failure;
  };
  const Case cases[] = {
      {"the server program cannot be started", true, false, "cannot start /opt/llama-server: No such file"},
      {"the callback throws", false, true, "callback broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_ = std::make_shared<FakeProcess>();
    relaunch_boots();
    if (c.relaunch_throws) {
      relaunch_ = [](const FlagList&, int) -> RecoveryResult {
        throw std::runtime_error("cannot start /opt/llama-server: No such file");
      };
    }
    on_event_ = [&](const std::string& kind, const std::string&) {
      if (c.callback_throws && kind == "critical") throw std::runtime_error("callback broke");
    };
    auto wd = make(nvidia_, 400, StoreKey{"f", "h", 1, ""}, 1ms);
    server_->exit_with(-9);
    wd->start();
    ASSERT_TRUE(wd->join(kThreadBound));
    EXPECT_TRUE(wd->stopped());
    EXPECT_FALSE(wd->dead());
    EXPECT_EQ(wd->failure(), c.failure);
    EXPECT_EQ(kinds(wd->events()), std::vector<std::string>{"critical"});
    EXPECT_EQ(wd->proc(), server_);
    EXPECT_FALSE(fs::exists(db_));
  }
}

TEST_F(WatchdogCycle, OwnerGivingUpOnAStuckRelaunchDetachesAndTheThreadCleansUp) {
  // The relaunch blocks until released; everything it touches is co-owned.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto new_server = std::make_shared<FakeProcess>(2002);
  auto terminated = std::make_shared<std::promise<void>>();
  new_server->on_terminate([terminated] { terminated->set_value(); });
  auto in_relaunch = std::make_shared<std::promise<void>>();
  auto co_owned = std::make_shared<int>(0);
  const std::weak_ptr<int> watch_release = co_owned;
  WatchdogRuntime rt = runtime();
  rt.relaunch = [in_relaunch, released, new_server, co_owned](
                    const fs::path&, const fs::path&, const FlagList& flags, const ModelMeta&, int port) {
    in_relaunch->set_value();
    released.wait();
    RecoveryResult r;
    r.proc = new_server;
    r.flags = flags;
    r.port = port;
    return r;
  };
  WatchdogOptions o;
  o.interval = 1ms;
  o.floor_mb = 400;
  o.runtime = rt;
  auto wd = std::make_unique<Watchdog>("/opt/llama-server", "/models/m.gguf", meta_, nvidia_, server_, flags_,
                                       kPort, std::move(o));
  rt = WatchdogRuntime{};  // the watchdog keeps its own copy
  co_owned.reset();
  server_->exit_with(-9);
  wd->start();
  in_relaunch->get_future().wait();
  wd->stop();
  EXPECT_FALSE(wd->join(10ms)) << "still inside the relaunch";
  wd.reset();  // detaches
  release->set_value();
  EXPECT_EQ(terminated->get_future().wait_for(kThreadBound), std::future_status::ready)
      << "the detached thread terminated the server it relaunched";
  // And, ending, let go of everything it co-owned.
  for (int i = 0; i < 1200 && !watch_release.expired(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(watch_release.expired());
  EXPECT_EQ(new_server->calls(), std::vector<std::string>{"terminate"});
}

// ---- free VRAM query -------------------------------------------------------------

TEST(WatchdogFreeVram, ExactFreeMemoryOrMinusOne) {
  FakeGpuTools gpu(fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"});
  struct Case {
    const char* what;
    Json state;
    std::int64_t expected;
  };
  const Json card = {{"name", "Fake RTX"}, {"total_mib", 12288}, {"free_mib", 1234}};
  Json garbage = card;
  garbage["nvidia-smi"] = {{"stdout", "N/A\n"}};
  Json failing = card;
  failing["nvidia-smi"] = {{"stdout", "1234\n"}, {"exit", 6}};
  Json two = card;
  two["nvidia-smi"] = {{"stdout", "\n  4321 \n999\n"}};
  const Case cases[] = {
      {"the first GPU's free memory", card, 1234},
      {"with two GPUs, the one with the least free memory", two, 999},
      {"no driver", Json::object(), -1},
      {"not a number", garbage, -1},
      {"non-zero exit", failing, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gpu.set_state(c.state);
    ScopedEnv env;
    for (const auto& [name, value] : gpu.env()) env.set(name, value);
    EXPECT_EQ(nvidia_free_mib(), c.expected);
  }
  TempDir empty;
  ScopedEnv env;
  env.set("PATH", empty.path().string());
  EXPECT_EQ(nvidia_free_mib(), -1) << "no nvidia-smi";
}

// ---- end to end ------------------------------------------------------------------

const char* const kKnobs[] = {
    "FAKE_GPU_FREE_MIB",        "FAKE_LLAMA_LOAD_SECONDS",   "FAKE_LLAMA_DIE_AFTER",
    "FAKE_LLAMA_NEVER_HEALTHY", "FAKE_LLAMA_GENERATE_FAILS", "FAKE_LLAMA_GENERATE_SECONDS",
    "FAKE_LLAMA_REFUSE_START",  "FAKE_LLAMA_NEW_SERVER",     "FAKE_LLAMA_ARGS_FILE"};

// Events told by a watchdog thread, waited for by the test.
class EventLog {
 public:
  WatchdogCallback callback(std::function<void(const std::string& kind)> also = nullptr) {
    return [this, also](const std::string& kind, const std::string& msg) {
      if (also) also(kind);
      {
        std::lock_guard<std::mutex> lock(mu_);
        events_.emplace_back(kind, msg);
      }
      cv_.notify_all();
    };
  }

  // Waits until an event of one of `kinds` came; false when none came in time.
  bool wait_for(const std::set<std::string>& kinds, std::chrono::milliseconds bound = 180s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] {
      for (const auto& e : events_)
        if (kinds.count(e.first)) return true;
      return false;
    });
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

std::vector<std::string> kinds_of(const EventLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) out.push_back(e.first);
  return out;
}

// Children of this process running the stand-in server and not yet ended
// (zombies waiting to be reaped have ended).
std::set<int> live_standin_children() {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const char state = stat[close + 2];
    const int ppid = std::atoi(stat.c_str() + close + 4);
    if (comm == "llama-server" && ppid == ::getpid() && state != 'Z' && state != 'X')
      out.insert(std::stoi(name));
  }
  return out;
}

// A model, the fake nvidia-smi alone on PATH sharing its GPU state with the
// stand-in server, server logs and a database in a directory of their own.
class WatchdogEndToEnd : public ::testing::Test {
 protected:
  static constexpr int kRoomyMib = 8192;

  WatchdogEndToEnd() : gpu_(fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}) {}

  void SetUp() override {
    server_ = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
    ASSERT_TRUE(fs::exists(server_));
    for (const char* knob : kKnobs) env_.set(knob, std::nullopt);
    for (const auto& [name, value] : gpu_.env()) env_.set(name, value);
    fs::create_directory(dir_.path() / "tmp");
    env_.set("TMPDIR", (dir_.path() / "tmp").string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());  // server logs
    model_ = dir_.path() / "model.gguf";
    testing::GgufWriter::llama("Watchdog Test 7B", 32, 8, 32768).write(model_, 2'000'000'000);
    db_ = dir_.path() / "configs.db";
    set_free_mib(kRoomyMib);
  }

  void TearDown() override {
    for (auto& proc : servers_) {
      proc->terminate();
      if (!proc->wait(10s)) proc->kill();
    }
  }

  void set_free_mib(int mib) const {
    gpu_.set_state(
        Json{{"name", "Fake RTX"}, {"total_mib", 12288}, {"free_mib", mib}, {"driver_version", "550.54"}});
  }

  LaunchResult launch() {
    GovernedRequest request;
    request.server_bin = server_;
    request.model_path = model_;
    request.want_ctx = 8192;
    request.base_port = testing::free_port_block(12);
    request.db = db_;
    LaunchResult r = launch_governed(request);
    if (r.proc) servers_.push_back(r.proc);
    return r;
  }

  std::unique_ptr<Watchdog> watch(const LaunchResult& r, EventLog& log,
                                  std::function<void(const std::string& kind)> also = nullptr) {
    WatchdogOptions o;
    o.interval = 200ms;
    o.on_event = log.callback(std::move(also));
    o.store_key = r.store_key;
    o.runtime.db = db_;  // the real outside world but for the database file
    o.server_log = booted_server_log(r.trail);
    o.restart_stop_grace = 500ms;
    return std::make_unique<Watchdog>(server_, model_, r.meta, r.gpu, r.proc, r.working, *r.port, std::move(o));
  }

  // Stops the watchdog and keeps its server for TearDown.
  void finish(Watchdog& wd) {
    wd.stop();
    EXPECT_TRUE(wd.join(kThreadBound));
    servers_.push_back(wd.proc());
  }

  TempDir dir_;
  FakeGpuTools gpu_;
  ScopedEnv env_;
  fs::path server_, model_, db_;
  // The store the runs wrote, read as the listings read it.
  ConfigStore store() const { return ConfigStore::open_read_only(db_); }
  std::vector<ServerProcess> servers_;
};

TEST_F(WatchdogEndToEnd, KilledServerWithACleanLogComesBackAtTheSameConfigOnTheSamePort) {
  const LaunchResult first = launch();
  ASSERT_TRUE(first.proc);
  ASSERT_TRUE(booted_server_log(first.trail));

  EventLog log;
  auto wd = watch(first, log);
  wd->start();
  ASSERT_TRUE(log.wait_for({"info"})) << "watching, floor calibrated";
  first.proc->kill();
  ASSERT_TRUE(log.wait_for({"recovered", "dead"}));
  finish(*wd);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, "VRAM floor auto-calibrated: 400 MiB (free after boot: 8192 MiB)");
  EXPECT_EQ(events[1], std::make_pair(std::string("critical"),
                                      "server process died (exit -9)" + kLost + "VRAM now: 8192 MiB"));
  EXPECT_EQ(events[2].first, "recovered");
  const std::string tail = "s at the same config (no sign of memory trouble) on port " +
                           std::to_string(*first.port) + " " + kDash + " flags: " + join(first.working, " ");
  EXPECT_TRUE(events[2].second.starts_with("server back in ")) << events[2].second;
  EXPECT_TRUE(events[2].second.ends_with(tail)) << events[2].second;
  EXPECT_EQ(wd->port(), *first.port);
  EXPECT_EQ(wd->flags(), first.working);
  EXPECT_NE(wd->proc(), first.proc);
  EXPECT_TRUE(healthy(wd->port())) << "the new server answers on the old port";

  const auto rows = store().list_configs();
  ASSERT_EQ(rows.size(), 1u) << "no step down, no new configuration row";
  EXPECT_EQ(rows[0].status, "active");
  const auto stored = store().list_events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "watchdog-restart");
  EXPECT_EQ(stored[0].detail["reason"], "server process died (exit -9)");
  EXPECT_EQ(stored[0].detail["recovered_flags"], Json(first.working));
  EXPECT_EQ(stored[0].detail["vram_mib_at_trigger"], 8192);
  EXPECT_TRUE(stored[0].detail["recovery_s"].is_number_float());

  // Free the GPU for the next launch, which starts from the launch's own row.
  wd->proc()->terminate();
  wd->proc()->wait(10s);
  const LaunchResult again = launch();
  EXPECT_EQ(again.cache, CacheOutcome::Hit);
  EXPECT_EQ(again.working, first.working);
}

TEST_F(WatchdogEndToEnd, HungServerIsKilledAndItsRelaunchKeepsThePort) {
  const LaunchResult first = launch();
  ASSERT_TRUE(first.proc);
  const int hung = first.proc->pid();

  EventLog log;
  auto wd = watch(first, log);
  wd->start();
  ASSERT_TRUE(log.wait_for({"info"}));
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);  // alive, but answers nothing
  ASSERT_TRUE(log.wait_for({"recovered", "dead"}));
  finish(*wd);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].second, "/health lost 3 consecutive probes" + kLost + "VRAM now: 8192 MiB");
  EXPECT_EQ(events[2].first, "recovered");
  EXPECT_NE(events[2].second.find("at the same config (no sign of memory trouble) on port " +
                                  std::to_string(*first.port) + " "),
            std::string::npos)
      << events[2].second;
  EXPECT_EQ(wd->port(), *first.port) << "the relaunch did not have to pass over a port still held";
  EXPECT_EQ(wd->flags(), first.working);
  EXPECT_TRUE(healthy(wd->port()));

  // The hung server is gone from the process table, reaped; only the new one runs.
  EXPECT_EQ(testing::pids_with_arg(model_.string()), std::vector<int>{wd->proc()->pid()});
  const auto zombies = testing::zombie_children();
  EXPECT_EQ(std::count(zombies.begin(), zombies.end(), hung), 0);
  EXPECT_EQ(first.proc->poll(), -9);

  wd->proc()->stop(10s);
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(model_.string()).empty(); }));
}

TEST_F(WatchdogEndToEnd, FreeVramUnderTheFloorTwiceRestarts) {
  const LaunchResult first = launch();
  ASSERT_TRUE(first.proc);
  EventLog log;
  // Once the restart begins the memory is back, so the relaunch can load.
  auto wd = watch(first, log, [this](const std::string& kind) {
    if (kind == "critical") set_free_mib(kRoomyMib);
  });
  wd->start();
  ASSERT_TRUE(log.wait_for({"info"}));
  set_free_mib(300);
  ASSERT_TRUE(log.wait_for({"recovered", "dead"}));
  finish(*wd);

  const auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].second, "VRAM floor crossed: 300 MiB free < 400 MiB" + kLost + "VRAM now: 300 MiB");
  EXPECT_EQ(events[2].first, "recovered");
  EXPECT_TRUE(healthy(wd->port()));
  EXPECT_EQ(store().list_configs().size(), 2u);
}

TEST_F(WatchdogEndToEnd, StopDuringARelaunchLeavesNoServerAndNoRecord) {
  const LaunchResult first = launch();
  ASSERT_TRUE(first.proc);
  const std::set<int> before = live_standin_children();
  ASSERT_EQ(before, std::set<int>{first.proc->pid()});
  env_.set("FAKE_LLAMA_LOAD_SECONDS", "3");  // the relaunch loads slowly

  EventLog log;
  auto wd = watch(first, log);
  wd->start();
  ASSERT_TRUE(log.wait_for({"info"}));
  first.proc->kill();
  ASSERT_TRUE(log.wait_for({"critical"}));

  // Wait until the relaunched server runs, then stop the watchdog.
  std::set<int> relaunched;
  for (int i = 0; i < 600 && relaunched.empty(); ++i) {
    for (int pid : live_standin_children())
      if (pid != first.proc->pid()) relaunched.insert(pid);
    if (relaunched.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(relaunched.empty());
  wd->stop();
  ASSERT_TRUE(wd->join(kThreadBound));

  EXPECT_EQ(kinds_of(log), (std::vector<std::string>{"info", "critical"}));
  EXPECT_EQ(wd->proc(), first.proc);
  EXPECT_EQ(wd->flags(), first.working);
  EXPECT_EQ(wd->port(), *first.port);
  EXPECT_EQ(store().list_configs().size(), 1u) << "only the launch's row";
  EXPECT_TRUE(store().list_events().empty());

  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = live_standin_children().empty();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the relaunched server was left running";
}

}  // namespace
}  // namespace kelmarin
