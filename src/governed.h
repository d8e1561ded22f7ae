// The cache-aware governed launch: the one way both front ends launch a model.
//
// launch_governed reads the model, detects the GPU, computes the store key,
// plans, and runs the engine with the llama-server launcher and ladder and a
// store binding over the configuration store, reaching the model file, the
// GPU, the servers and the clock only through its GovernedRuntime (the
// database and the servers' logs are real files). The engine tries the newest
// remembered configuration of the key once ("hit" when it boots; "stale" when
// it fails, which supersedes it), then plans from the present state down the
// ladder; whatever boots in the planned phase becomes a new row. After a boot
// the server's log gives what it allocated (measured_boot.h), filed with the
// row of the configuration that booted.
//
// Errors: nothing is caught here. An unreadable or invalid model file, a server
// program that cannot be started, a flag value that is not a number or a store
// failure reaches the caller as an exception. A launch in which nothing boots
// is not an error: it returns a result without proc and port. A store that
// fails (a corrupt, locked or unwritable database) never costs a boot: a
// lookup that fails counts as nothing remembered, a hit, a supersede or a new
// row that cannot be written is skipped, and each failure is told in
// LaunchResult::store_warnings, so the front end can say that this
// configuration was not remembered.
// Ownership: a booted server travels to the caller in LaunchResult::proc.
// Threads: runs wholly on its caller's thread; the launcher, the adapter and the
// engine of one call are its own.
#pragma once

#include "core.h"
#include "footprint.h"
#include "gguf.h"
#include "plan.h"
#include "llama_server.h"
#include "store.h"
#include "util/clock.h"
#include "vram.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmarin {

// The engine's Store contract over the configuration store, bound to one key.
// Built for one launch and owned by that launch's engine.
class StoreAdapter final : public Store<FlagList> {
 public:
  // `db` is the database file, opened for writing; front ends leave it at
  // DB_PATH(). `model_path` is the model file's path as rows store it
  // (stored_model_path), "" for none.
  StoreAdapter(std::string fingerprint, std::string model_hash, std::int64_t want_ctx,
               std::filesystem::path server_bin, ModelMeta meta, std::filesystem::path db = DB_PATH(),
               std::string user_flags = "", std::string model_path = "");

  // The token that stops the launch: once it is raised, hit() and persist()
  // throw LaunchStopped instead of writing (the engine then abandons the
  // server that booted), and the version query of persist() is cut short.
  // REQUIRES: it outlives the adapter.
  void set_cancel(const CancelToken* cancel) { cancel_ = cancel; }

  std::optional<StoreEntry<FlagList>> lookup() override;
  void hit(std::int64_t entry_id) override;
  void supersede(std::int64_t entry_id) override;
  // Appends a row with the trail mapped to its stored shape, the server's
  // version text asked now (the new server is already running), the model's
  // name or "", and the model file's path.
  void persist(const FlagList& config, const Trail& trail) override;

  // What the store could not do, one text per failure, in order.
  const std::vector<std::string>& warnings() const { return warnings_; }
  // How persist() asks the server's version; server_version unless set.
  using VersionQuery =
      std::function<std::string(const std::filesystem::path& server_bin, const CancelToken* cancel)>;
  void set_version_query(VersionQuery query) { version_query_ = std::move(query); }

  // Whether the configuration that booted was written as a new row.
  bool persisted() const { return persisted_; }
  // The row of the configuration that booted (a hit's or the new one), if any.
  std::optional<std::int64_t> booted_row() const { return booted_row_; }
  // Files the booted configuration's allocation with its row; a failure
  // becomes a warning.
  void record_allocation(const ServerAllocation& allocation);

 private:
  // Runs one store operation; a failure becomes a warning.
  template <class Op>
  bool tolerant(const char* what, Op op);

  std::vector<std::string> warnings_;
  bool persisted_ = false;
  std::optional<std::int64_t> booted_row_;
  const CancelToken* cancel_ = nullptr;
  VersionQuery version_query_;
  const StoreKey key_;
  const std::filesystem::path server_bin_;
  const ModelMeta meta_;
  const ConfigStore store_;
  const std::string model_path_;
};

struct LaunchResult {
  ServerProcess proc;              // the booted server; null when nothing booted
  FlagList working;                // what booted, else what the engine reported last
  std::optional<int> port;         // the booted server's port
  std::vector<ServerTrailEntry> trail;  // every attempt, the cache attempt first
  ModelMeta meta;
  GpuInfo gpu;
  PlanRationale why;               // the fresh plan, also on a hit
  CacheOutcome cache = CacheOutcome::Miss;  // never Off: there is always a store
  std::int64_t cache_hits = 0;     // on a hit the row's hits including this one
  StoreKey store_key;              // want_ctx is the caller's, not what ran
  double elapsed_s = 0.0;          // whole call, rounded to 2 decimals
  std::vector<std::string> store_warnings;  // what the store could not do
  std::optional<std::string> log_warning;   // why the servers' logs are not in the log directory
  bool persisted = false;          // the configuration that booted was written as a new row
  UserFlags user;                  // the user's own flags, after the planned ones on every attempt
  std::vector<std::string> skipped;  // what the ladder skipped for the user's flags
  bool all_pinned = false;         // the user's flags pin every axis that could act
  // What the booted server reported it allocated (nothing when it reported
  // nothing), the estimate of the configuration that booted, and why the
  // allocation is missing or partial.
  std::optional<ServerAllocation> allocation;
  std::optional<Footprint> planned_footprint;
  std::optional<std::string> allocation_warning;
};

// Told each attempt the moment it ends, on the launching thread.
using AttemptCallback = std::function<void(const ServerTrailEntry&)>;

// What one governed launch is asked to do.
struct GovernedRequest {
  std::filesystem::path server_bin;
  std::filesystem::path model_path;
  std::int64_t want_ctx = DEFAULT_CTX;
  // The first attempt's port; each further attempt takes the next port up.
  int base_port = LLAMA_SERVER_DEFAULT_PORT;
  // No lookup ("bypassed"); a configuration that boots is still recorded.
  bool no_cache = false;
  // The configuration database; empty: DB_PATH().
  std::filesystem::path db;
  // The user's own server flags (see user_flags.h): planned with, appended to
  // every attempt, their axes skipped, and part of the store's key.
  UserFlags user;
  // Told each attempt the moment it ends, and where each attempt stands; on
  // the launching thread. Either may be empty.
  AttemptCallback on_attempt;
  PhaseCallback on_phase;
  // When given, stops the launch from another thread, whatever it is doing:
  // before an attempt, while a server boots (which is killed at once with its
  // tree), during the server's --help and --version queries, or after a boot
  // before the result is returned (the booted server is killed). The call
  // then throws LaunchStopped, leaving no server of it running and writing no
  // new row. REQUIRES: the token outlives the call.
  const CancelToken* cancel = nullptr;
};

// What a governed launch needs of the outside world; tests replace parts of
// it. A member left empty is the real thing (see complete()).
struct GovernedRuntime {
  // read_model: the metadata the plan takes, the tensor table the footprint.
  std::function<ModelFile(const std::filesystem::path& model)> read_model;
  // detect().
  std::function<GpuInfo()> detect_gpu;
  std::function<std::optional<double>()> available_ram_gb;
  // The store key's parts (see store.h).
  std::function<std::string(const GpuInfo& gpu)> machine_fingerprint;
  std::function<std::string(const std::filesystem::path& model)> model_hash;
  // The server's version text a new row keeps (server_version).
  StoreAdapter::VersionQuery server_version;
  // The engine's free-VRAM probe (VramProbe).
  std::shared_ptr<Probe> vram_probe;
  // What the launcher starts and checks servers through; nothing:
  // ServerRuntime::real(). Its clock, where it leaves a member empty, is this
  // runtime's.
  std::optional<ServerRuntime> server;
  // The call's elapsed time.
  Clocks clocks;

  // `rt` with each empty member replaced by the real one.
  static GovernedRuntime complete(GovernedRuntime rt);
};

// Launches request.model_path with request.server_bin as the top of this
// file says.
LaunchResult launch_governed(const GovernedRequest& request, const GovernedRuntime& runtime = {});

}  // namespace kelmarin
