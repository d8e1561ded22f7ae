#include "governed.h"

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using testing::FakeGpuTools;
using testing::GgufWriter;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::uint64_t kModelBytes = 2'000'000'000;  // sparse on disk
constexpr int kRoomyMib = 8192;   // the planned full offload (about 3.2 GiB) fits
constexpr int kTightMib = 2600;   // it no longer does; a partial offload still fits
// The full offload at the training context (32768) fits only with a 4-bit KV
// cache; planned as a free cache, it would not.
constexpr int kTrainingCtxMib = 5000;

// Room for a launch's attempts above its base port.
constexpr int kPortBlock = 12;

int free_base_port() {
  return testing::free_port_block(kPortBlock);
}

std::vector<std::string> stored_trails(const fs::path& db) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(conn, "SELECT trail FROM configs ORDER BY id");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::string trail_json(const std::vector<ServerTrailEntry>& trail) {
  Json array = Json::array();
  for (const auto& entry : trail) array.push_back(to_json(entry));
  return dump_json(array);
}

// A model file, the fake nvidia-smi first (and alone) on PATH sharing its GPU
// state with the stand-in server, and a database of its own. Every server a
// launch hands back is stopped at the end.
class LauncherGoverned : public ::testing::Test {
 protected:
  LauncherGoverned() : gpu_(fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}) {}

  void SetUp() override {
    server_ = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
    ASSERT_TRUE(fs::exists(server_));
    model_ = dir_.path() / "model.gguf";
    GgufWriter::llama("Governed Test 7B", 32, 8, 32768).write(model_, kModelBytes);
    db_ = dir_.path() / "store" / "configs.db";
    set_free_mib(kRoomyMib);
    for (const auto& [name, value] : gpu_.env()) env_.set(name, value);
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());  // server logs
  }

  void TearDown() override {
    for (auto& proc : servers_) {
      proc->terminate();
      if (!proc->wait(std::chrono::seconds(10))) proc->kill();
    }
  }

  void set_free_mib(int mib) {
    gpu_.set_state(Json{{"name", "Fake RTX"}, {"total_mib", 12288}, {"free_mib", mib}, {"driver_version", "550.54"}});
  }

  GovernedRequest request(bool no_cache = false, std::int64_t want_ctx = 8192, int base_port = free_base_port()) const {
    GovernedRequest r;
    r.server_bin = server_;
    r.model_path = model_;
    r.want_ctx = want_ctx;
    r.base_port = base_port;
    r.no_cache = no_cache;
    r.db = db_;
    return r;
  }

  LaunchResult launch(bool no_cache = false, std::int64_t want_ctx = 8192) {
    LaunchResult r = launch_governed(request(no_cache, want_ctx));
    if (r.proc) {
      servers_.push_back(r.proc);
      // The next launch of the same key must find the GPU free again.
      r.proc->terminate();
      r.proc->wait(std::chrono::seconds(10));
    }
    return r;
  }

  TempDir dir_;
  FakeGpuTools gpu_;
  ScopedEnv env_;
  fs::path server_, model_, db_;
  std::vector<ServerProcess> servers_;
  // The store the runs wrote, read as the listings read it.
  ConfigStore store() const { return ConfigStore::open_read_only(db_); }
};

TEST_F(LauncherGoverned, RemembersWhatBootedAndReusesItCountingHits) {
  const LaunchResult first = launch();
  ASSERT_TRUE(first.proc) << trail_json(first.trail);
  EXPECT_EQ(first.cache, CacheOutcome::Miss);
  EXPECT_EQ(first.cache_hits, 0);
  ASSERT_FALSE(first.trail.empty());
  EXPECT_EQ(first.trail.back().result, "BOOTED");
  EXPECT_EQ(first.port, first.trail.back().port);
  EXPECT_EQ(first.working, first.why.flags);
  EXPECT_EQ(first.store_key, (StoreKey{machine_fingerprint(first.gpu), model_hash(model_), 8192, ""}));
  EXPECT_EQ(first.meta.name, "Governed Test 7B");
  EXPECT_EQ(first.gpu.vendor, "NVIDIA");
  EXPECT_GT(first.elapsed_s, 0.0);
  EXPECT_EQ(first.elapsed_s, round_to(first.elapsed_s, 2));

  auto rows = store().list_configs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "active");
  EXPECT_EQ(rows[0].hits, 0);
  EXPECT_EQ(rows[0].flags, first.working);
  EXPECT_EQ(rows[0].model, "Governed Test 7B");
  EXPECT_EQ(rows[0].model_path, model_.string());
  EXPECT_EQ(rows[0].server, "version: 9999 (5t4nd1n)");
  EXPECT_EQ(stored_trails(db_), std::vector<std::string>{trail_json(first.trail)});

  for (std::int64_t n = 1; n <= 2; ++n) {
    const LaunchResult again = launch();
    ASSERT_TRUE(again.proc);
    EXPECT_EQ(again.cache, CacheOutcome::Hit);
    EXPECT_EQ(again.cache_hits, n);
    ASSERT_EQ(again.trail.size(), 1u);
    EXPECT_EQ(again.trail[0].phase, "cache");
    EXPECT_EQ(again.trail[0].attempt, 0);
    EXPECT_EQ(again.trail[0].result, "BOOTED");
    EXPECT_EQ(again.working, first.working);
    EXPECT_EQ(again.port, again.trail[0].port);
    rows = store().list_configs();
    ASSERT_EQ(rows.size(), 1u) << "a hit adds no row";
    EXPECT_EQ(rows[0].hits, n);
  }
}

TEST_F(LauncherGoverned, BypassedAndStaleLaunchesAddRowsAndSupersedeWhatFailed) {
  ASSERT_TRUE(launch().proc);

  const LaunchResult bypassed = launch(/*no_cache=*/true);
  ASSERT_TRUE(bypassed.proc);
  EXPECT_EQ(bypassed.cache, CacheOutcome::Bypassed);
  EXPECT_EQ(bypassed.cache_hits, 0);
  EXPECT_EQ(bypassed.trail.front().phase, "plan");
  auto rows = store().list_configs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].hits, 0) << "no lookup, so no hit";
  EXPECT_EQ(rows[0].status, "active");

  // Less free memory: the remembered full offload dies, the fresh plan boots.
  set_free_mib(kTightMib);
  const LaunchResult stale = launch();
  ASSERT_TRUE(stale.proc) << trail_json(stale.trail);
  EXPECT_EQ(stale.cache, CacheOutcome::Stale);
  EXPECT_EQ(stale.cache_hits, 0);
  ASSERT_GE(stale.trail.size(), 2u);
  EXPECT_EQ(stale.trail[0].phase, "cache");
  EXPECT_EQ(stale.trail[0].flags, rows[0].flags);
  EXPECT_NE(stale.trail[0].result, "BOOTED");
  EXPECT_EQ(stale.trail[1].phase, "plan");
  EXPECT_EQ(stale.trail[1].attempt, 0);
  EXPECT_NE(stale.working, rows[0].flags);

  rows = store().list_configs();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].status, "superseded") << "the failed row stays as history";
  EXPECT_EQ(rows[2].status, "active") << "only the newest active row was tried";
  EXPECT_EQ(rows[0].status, "active");
  EXPECT_EQ(rows[0].flags, stale.working);
  EXPECT_EQ(stored_trails(db_).back(), trail_json(stale.trail));

  // The next launch starts from what booted last.
  const LaunchResult hit = launch();
  EXPECT_EQ(hit.cache, CacheOutcome::Hit);
  EXPECT_EQ(hit.working, stale.working);
}

// The server reads -c 0 as the model's training context. The plan sizes that
// cache, so its first configuration boots; the store keeps the caller's 0 as
// the key, so the next request of 0 finds what booted.
TEST_F(LauncherGoverned, ContextZeroIsPlannedAsTheTrainingContextUnderTheCallersKey) {
  set_free_mib(kTrainingCtxMib);
  const LaunchResult first = launch(/*no_cache=*/false, /*want_ctx=*/0);
  ASSERT_TRUE(first.proc) << trail_json(first.trail);
  EXPECT_EQ(first.why.requested_ctx, 32768);
  EXPECT_EQ(first.why.flags, (FlagList{"-c", "32768", "-ctk", "q4_0", "-ctv", "q4_0", "-ngl", "99"}));
  EXPECT_EQ(first.trail.size(), 1u) << trail_json(first.trail);
  EXPECT_EQ(first.store_key.want_ctx, 0);
  const auto rows = store().list_configs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].want_ctx, 0);

  const LaunchResult again = launch(/*no_cache=*/false, /*want_ctx=*/0);
  EXPECT_EQ(again.cache, CacheOutcome::Hit);
  EXPECT_EQ(again.working, first.working);
}

TEST_F(LauncherGoverned, NothingBootingWritesNothingAndReportsNoServer) {
  ScopedEnv refuse;
  refuse.set("FAKE_GPU_FREE_MIB", "1").set("FAKE_LLAMA_LOAD_SECONDS", "0");  // out of memory at every rung
  const LaunchResult failed = launch();
  EXPECT_FALSE(failed.proc);
  EXPECT_FALSE(failed.port);
  EXPECT_EQ(failed.cache, CacheOutcome::Miss);
  ASSERT_FALSE(failed.trail.empty());
  for (const auto& entry : failed.trail) EXPECT_NE(entry.result, "BOOTED");
  // Ten planned attempts down the ladder; the configuration reported is the
  // one the ladder made after the last failure, never launched.
  ASSERT_EQ(failed.trail.size(), static_cast<std::size_t>(DEFAULT_MAX_TRIES));
  EXPECT_EQ(failed.trail.back().attempt, DEFAULT_MAX_TRIES - 1);
  EXPECT_NE(failed.trail.back().result.find("; backoff: "), std::string::npos);
  EXPECT_EQ(backoff(failed.trail.back().flags, failed.meta).first, failed.working);
  EXPECT_TRUE(store().list_configs().empty());
}

TEST_F(LauncherGoverned, AFailingStoreNeverCostsABoot) {
  fs::create_directories(db_.parent_path());
  std::ofstream(db_) << std::string(4096, 'z');  // not a database: every store operation fails
  const int port = free_base_port();
  for (const bool no_cache : {true, false}) {
    SCOPED_TRACE(no_cache ? "--no-cache" : "with the cache");
    LaunchResult r = launch_governed(request(no_cache, 8192, port));
    ASSERT_TRUE(r.proc);  // the server that booted is handed over and serves
    EXPECT_TRUE(healthy(*r.port));
    EXPECT_FALSE(r.persisted);
    // Without the cache only the new row fails; with it the lookup too.
    ASSERT_EQ(r.store_warnings.size(), no_cache ? 1u : 2u);
    EXPECT_EQ(r.store_warnings.back().rfind("could not remember this configuration: ", 0), 0u);
    EXPECT_NE(r.store_warnings.back().find(db_.string()), std::string::npos) << r.store_warnings.back();
    if (!no_cache) {
      EXPECT_EQ(r.store_warnings.front().rfind("could not read the remembered configurations: ", 0), 0u);
    }
    r.proc->stop(std::chrono::seconds(5));
  }
}

TEST_F(LauncherGoverned, UnreadableModelFailsBeforeAnythingStarts) {
  GovernedRequest missing = request();
  missing.model_path = dir_.path() / "missing.gguf";
  EXPECT_THROW(launch_governed(missing), std::runtime_error);
  EXPECT_TRUE(store().list_configs().empty());
}

// ---- the governed launch over a fake outside world -------------------------

// A server that is never run: one refused at start has exited already (as a
// server does that runs out of memory while it loads); any other runs until
// it is stopped.
class FakeServer final : public Process {
 public:
  explicit FakeServer(bool refused) : exit_code_(refused ? std::optional(1) : std::nullopt) {}
  int pid() const override { return 4242; }
  std::optional<int> poll() override { return exit_code_; }
  std::optional<int> wait(std::optional<std::chrono::milliseconds>) override { return exit_code_; }
  std::optional<int> wait_or(const CancelToken&, std::optional<std::chrono::milliseconds>) override {
    return exit_code_;
  }
  void wait_for_output(std::chrono::milliseconds, const CancelToken*) override {}
  void terminate() override {
    if (!exit_code_) exit_code_ = -15;
  }
  void kill() override {
    if (!exit_code_) exit_code_ = -9;
  }

 private:
  std::optional<int> exit_code_;
};

class FixedFreeVram final : public Probe {
 public:
  std::string name() const override { return "vram_free"; }
  Measurement read() override { return Measurement("vram_free", 8192.0, "MiB", "measured"); }
};

// Everything a governed launch reaches, faked through its runtime: the model
// (built in memory, no file), the GPU, the machine's identity, the server (no
// process: a configuration holding `refused_ctx_` runs out of memory at once,
// any other boots at once) and the clock, which each start moves on by
// kBootTime. Only the database, and the empty logs the launcher makes, are
// real files.
class GovernedFakeWorld : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kBootTime{1500};
  static constexpr int kBasePort = 9100;
  inline static const fs::path kModel = "/models/fake-7b.gguf";

  void SetUp() override {
    model_file_ = parse_model(GgufWriter::llama("Fake World 7B", 32, 8, 32768).bytes(), kModel.string());
    db_ = dir_.path() / "configs.db";
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());  // the launcher's logs
  }

  GovernedRuntime runtime() {
    GovernedRuntime rt;
    rt.read_model = [this](const fs::path& path) {
      EXPECT_EQ(path, kModel);
      ++model_reads_;
      return model_file_;
    };
    rt.detect_gpu = [] {
      GpuInfo gpu;
      gpu.vendor = "NVIDIA";
      gpu.name = "Fake RTX";
      gpu.source = "measured";
      gpu.total_gb = 12.0;
      gpu.free_gb = 8.0;
      return gpu;
    };
    rt.available_ram_gb = [] { return std::optional<double>(32.0); };
    rt.machine_fingerprint = [](const GpuInfo& gpu) { return "machine of " + gpu.name; };
    rt.model_hash = [](const fs::path&) { return std::string("fake-model-hash"); };
    rt.server_version = [](const fs::path& server_bin, const CancelToken*) {
      EXPECT_EQ(server_bin, "/opt/llama-server");
      return std::string("version: 1 (fake)");
    };
    rt.vram_probe = std::make_shared<FixedFreeVram>();
    rt.clocks.steady = [this] { return now_; };
    ServerRuntime server;
    server.start = [this](const Argv& argv, const fs::path& log, const StartOptions&) -> ServerProcess {
      started_.push_back(argv);
      now_ += kBootTime;
      const bool refused =
          std::search(argv.begin(), argv.end(), refused_ctx_.begin(), refused_ctx_.end()) != argv.end();
      std::ofstream(log) << (refused ? "CUDA error: out of memory\n" : "main: server is listening\n");
      return std::make_shared<FakeServer>(refused);
    };
    server.healthy = [](int, const HttpHeaders&) { return true; };
    server.can_generate = [](int, const HttpHeaders&) { return true; };
    server.port_in_use = [](int) { return false; };
    server.help_text = [](const Argv&, const CancelToken*) { return std::optional<std::string>(); };
    rt.server = std::move(server);
    return rt;
  }

  GovernedRequest request() const {
    GovernedRequest r;
    r.server_bin = "/opt/llama-server";
    r.model_path = kModel;
    r.want_ctx = 8192;
    r.base_port = kBasePort;
    r.db = db_;
    return r;
  }

  // A remembered configuration of this launch's key, as an earlier launch
  // would have left it.
  std::int64_t remember(const FlagList& flags) const {
    return ConfigStore::open(db_).record_success({"machine of Fake RTX", "fake-model-hash", 8192},
                                                 {flags, {}, "version: 0 (older)", "Fake World 7B",
                                                  stored_model_path(kModel)});
  }

  // The planned flags of each start, without the program, model and port
  // before them.
  std::vector<FlagList> started_flags() const {
    std::vector<FlagList> out;
    for (const Argv& argv : started_) out.emplace_back(argv.begin() + 7, argv.end());
    return out;
  }

  TempDir dir_;
  ScopedEnv env_;
  ModelFile model_file_;
  fs::path db_;
  std::chrono::steady_clock::time_point now_{};
  FlagList refused_ctx_ = {"-c", "65536"};
  std::vector<Argv> started_;
  int model_reads_ = 0;
};

TEST_F(GovernedFakeWorld, WhatBootsIsRememberedAndItsNextLaunchIsAHit) {
  const LaunchResult first = launch_governed(request(), runtime());
  ASSERT_TRUE(first.proc) << trail_json(first.trail);
  EXPECT_EQ(first.cache, CacheOutcome::Miss);
  EXPECT_EQ(first.port, kBasePort);
  EXPECT_EQ(first.store_key, (StoreKey{"machine of Fake RTX", "fake-model-hash", 8192, ""}));
  EXPECT_EQ(first.gpu.name, "Fake RTX");
  EXPECT_EQ(first.meta.name, "Fake World 7B");
  EXPECT_EQ(first.working, first.why.flags);
  EXPECT_EQ(first.elapsed_s, 1.5) << "one start on the runtime's clock";
  EXPECT_TRUE(first.persisted);
  EXPECT_TRUE(first.store_warnings.empty());
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].at(6), std::to_string(kBasePort));

  auto rows = ConfigStore::open_read_only(db_).list_configs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].flags, first.working);
  EXPECT_EQ(rows[0].server, "version: 1 (fake)");
  EXPECT_EQ(rows[0].model_path, stored_model_path(kModel));

  const LaunchResult again = launch_governed(request(), runtime());
  ASSERT_TRUE(again.proc);
  EXPECT_NE(again.proc, first.proc);
  EXPECT_EQ(again.cache, CacheOutcome::Hit);
  EXPECT_EQ(again.cache_hits, 1);
  ASSERT_EQ(again.trail.size(), 1u);
  EXPECT_EQ(again.trail[0].phase, "cache");
  EXPECT_EQ(again.trail[0].result, "BOOTED");
  EXPECT_EQ(again.working, first.working);
  EXPECT_FALSE(again.persisted);
  EXPECT_EQ(started_flags().at(1), started_flags().at(0));
  rows = ConfigStore::open_read_only(db_).list_configs();
  ASSERT_EQ(rows.size(), 1u) << "a hit adds no row";
  EXPECT_EQ(rows[0].hits, 1);
}

TEST_F(GovernedFakeWorld, ARememberedConfigurationThatFailsIsSupersededAndThePlanBoots) {
  const FlagList stale = {"-c", "65536", "-ngl", "99"};
  const std::int64_t stale_id = remember(stale);

  const LaunchResult r = launch_governed(request(), runtime());
  ASSERT_TRUE(r.proc) << trail_json(r.trail);
  EXPECT_EQ(r.cache, CacheOutcome::Stale);
  EXPECT_EQ(r.cache_hits, 0);
  ASSERT_EQ(r.trail.size(), 2u) << trail_json(r.trail);
  EXPECT_EQ(r.trail[0].phase, "cache");
  EXPECT_EQ(r.trail[0].flags, stale);
  EXPECT_EQ(r.trail[0].result.rfind("OOM", 0), 0u) << r.trail[0].result;
  EXPECT_EQ(r.trail[1].phase, "plan");
  EXPECT_EQ(r.trail[1].attempt, 0);
  EXPECT_EQ(r.trail[1].result, "BOOTED");
  EXPECT_EQ(r.working, r.why.flags);
  EXPECT_EQ(r.port, kBasePort + 1) << "the second attempt takes the next port";
  EXPECT_EQ(r.elapsed_s, 3.0);
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(FlagList(started_[0].begin() + 7, started_[0].begin() + 11), stale);

  const auto rows = ConfigStore::open_read_only(db_).list_configs();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    if (row.id == stale_id) {
      EXPECT_EQ(row.status, "superseded");
    } else {
      EXPECT_EQ(row.status, "active");
      EXPECT_EQ(row.flags, r.working);
      EXPECT_EQ(row.server, "version: 1 (fake)");
    }
  }
  EXPECT_EQ(launch_governed(request(), runtime()).cache, CacheOutcome::Hit) << "the next launch starts there";
}

// A stop that comes before an attempt starts no server and remembers nothing.
TEST_F(GovernedFakeWorld, AStopBeforeAnAttemptThrowsAndWritesNoRow) {
  struct Case {
    const char* when;
    bool before_call;      // raised before the call, else once the remembered configuration failed
    std::size_t starts;    // servers started before the stop
  };
  for (const Case& c : {Case{"before the call", true, 0}, Case{"after the remembered attempt", false, 1}}) {
    SCOPED_TRACE(c.when);
    TempDir dir;
    db_ = dir.path() / "configs.db";
    started_.clear();
    model_reads_ = 0;
    remember({"-c", "65536", "-ngl", "99"});
    CancelToken stop;
    GovernedRequest req = request();
    req.cancel = &stop;
    if (c.before_call) stop.cancel();
    req.on_attempt = [&](const ServerTrailEntry& entry) {
      EXPECT_EQ(entry.phase, "cache");
      stop.cancel();
    };
    EXPECT_THROW(launch_governed(req, runtime()), LaunchStopped);
    EXPECT_EQ(started_.size(), c.starts);
    EXPECT_EQ(model_reads_, c.before_call ? 0 : 1);
    EXPECT_EQ(ConfigStore::open_read_only(db_).list_configs().size(), 1u) << "no new row";
  }
}

}  // namespace
}  // namespace kelmarin
