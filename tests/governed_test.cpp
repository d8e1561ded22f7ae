#include "governed.h"

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "util/process.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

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

  LaunchResult launch(bool no_cache = false, std::int64_t want_ctx = 8192) {
    LaunchResult r = launch_governed(server_, model_, want_ctx, free_base_port(), no_cache, db_);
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
    LaunchResult r = launch_governed(server_, model_, 8192, port, no_cache, db_);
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
  EXPECT_THROW(launch_governed(server_, dir_.path() / "missing.gguf", 8192, free_base_port(), false, db_),
               std::runtime_error);
  EXPECT_TRUE(store().list_configs().empty());
}

}  // namespace
}  // namespace kelmarin
