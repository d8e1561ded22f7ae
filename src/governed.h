// The cache-aware governed launch: the one way both front ends launch a model.
//
// launch_governed reads the model, detects the GPU, computes the store key,
// plans, and runs the engine with the llama-server launcher and ladder and a
// store binding over the configuration store. The engine tries the newest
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
#include "vram.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Launches `model_path` with `server_bin`, the first attempt on `base_port` and
// each further one on the next port up. no_cache: no lookup ("bypassed"); a
// configuration that boots is still recorded.
LaunchResult launch_governed(const std::filesystem::path& server_bin, const std::filesystem::path& model_path,
                             std::int64_t want_ctx = DEFAULT_CTX, int base_port = LLAMA_SERVER_DEFAULT_PORT,
                             bool no_cache = false, AttemptCallback on_attempt = {});

// The same over the database file `db` in place of DB_PATH(), with the
// user's own server flags (see user_flags.h): planned with, appended to every
// attempt, their axes skipped, and part of the store's key.
//
// `cancel`, when given, stops the launch from another thread, whatever it is
// doing: before an attempt, while a server boots (which is killed at once
// with its tree), during the server's --help and --version queries, or after
// a boot before the result is returned (the booted server is killed). The
// call then throws LaunchStopped, leaving no server of it running and
// writing no new row. REQUIRES: the token outlives the call.
LaunchResult launch_governed(const std::filesystem::path& server_bin, const std::filesystem::path& model_path,
                             std::int64_t want_ctx, int base_port, bool no_cache,
                             const std::filesystem::path& db, const UserFlags& user = {},
                             AttemptCallback on_attempt = {}, PhaseCallback on_phase = {},
                             const CancelToken* cancel = nullptr);

}  // namespace kelmarin
