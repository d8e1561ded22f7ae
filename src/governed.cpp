#include "governed.h"

#include "ladder.h"
#include "measured_boot.h"
#include "plan_machine.h"

#include <chrono>
#include <memory>
#include <utility>

namespace kelmarin {

namespace fs = std::filesystem;

StoreAdapter::StoreAdapter(std::string fingerprint, std::string model_hash, std::int64_t want_ctx,
                           fs::path server_bin, ModelMeta meta, fs::path db, std::string user_flags,
                           std::string model_path)
    : key_{std::move(fingerprint), std::move(model_hash), want_ctx, std::move(user_flags)},
      server_bin_(std::move(server_bin)),
      meta_(std::move(meta)),
      store_(ConfigStore::open(std::move(db))),
      model_path_(std::move(model_path)) {}

template <class Op>
bool StoreAdapter::tolerant(const char* what, Op op) {
  try {
    op();
    return true;
  } catch (const std::exception& e) {
    warnings_.push_back(std::string(what) + ": " + e.what());
    return false;
  }
}

std::optional<StoreEntry<FlagList>> StoreAdapter::lookup() {
  std::optional<LatestConfig> latest;
  tolerant("could not read the remembered configurations", [&] { latest = store_.lookup(key_); });
  if (!latest) return std::nullopt;
  return StoreEntry<FlagList>{latest->id, std::move(latest->flags), latest->hits};
}

void StoreAdapter::hit(std::int64_t entry_id) {
  if (cancel_ && cancel_->cancelled()) throw LaunchStopped();
  tolerant("could not count the hit", [&] { store_.record_hit(entry_id); });
  booted_row_ = entry_id;
}

void StoreAdapter::record_allocation(const ServerAllocation& allocation) {
  if (!booted_row_) return;
  tolerant("could not remember what the server allocated",
           [&] { store_.record_allocation(*booted_row_, allocation); });
}

void StoreAdapter::supersede(std::int64_t entry_id) {
  tolerant("could not mark the remembered configuration superseded", [&] { store_.mark_superseded(entry_id); });
}

void StoreAdapter::persist(const FlagList& config, const Trail& trail) {
  std::vector<Json> stored;
  for (const auto& entry : map_trail(trail)) stored.push_back(to_json(entry));
  const std::string version = server_version(server_bin_, cancel_);
  // A stopped launch remembers nothing: its server is about to be killed.
  if (cancel_ && cancel_->cancelled()) throw LaunchStopped();
  persisted_ = tolerant("could not remember this configuration", [&] {
    booted_row_ = store_.record_success(key_, {config, stored, version, meta_.name.value_or(""), model_path_});
  });
}

LaunchResult launch_governed(const fs::path& server_bin, const fs::path& model_path, std::int64_t want_ctx,
                             int base_port, bool no_cache, const fs::path& db, const UserFlags& user,
                             AttemptCallback on_attempt, PhaseCallback on_phase, const CancelToken* cancel) {
  const auto started = std::chrono::steady_clock::now();
  const auto check_stop = [cancel] {
    if (cancel && cancel->cancelled()) throw LaunchStopped();
  };
  check_stop();

  LaunchResult result;
  // Read once: the plan takes its metadata, the footprint its tensor table.
  const ModelFile model = read_model(model_path.string());
  result.meta = model.meta;
  result.gpu = detect();
  const std::string fingerprint = machine_fingerprint(result.gpu);
  const std::string hash = model_hash(model_path);
  const std::string& user_key = user.key();
  result.store_key = StoreKey{fingerprint, hash, want_ctx, user_key};
  result.user = user;
  auto [flags, why] = plan_with_user(result.meta, result.gpu, want_ctx, user, available_ram_gb());
  result.why = std::move(why);
  const Pins& pins = user.pins();
  result.skipped = skipped_axes(pins);
  result.all_pinned = every_axis_pinned(pins, result.meta, flags);
  check_stop();

  const auto boot_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(scaled_boot_timeout(result.meta));
  auto launcher = std::make_shared<LlamaServerLauncher>(server_bin, model_path, base_port, boot_timeout);
  launcher->set_user_flags(user);
  launcher->set_phase_callback(std::move(on_phase));
  launcher->set_cancel(cancel);
  auto store = std::make_shared<StoreAdapter>(fingerprint, hash, want_ctx, server_bin, result.meta, db,
                                              user_key, stored_model_path(model_path));
  store->set_cancel(cancel);
  Quindle<FlagList, ServerProcess> engine({std::make_shared<VramProbe>()}, default_axes(result.meta, pins),
                                          launcher, store, DEFAULT_MAX_TRIES);

  if (on_attempt) {
    engine.on_entry([&](const TrailEntry& entry) { on_attempt(map_trail({entry}).front()); });
  }
  Outcome<FlagList, ServerProcess> outcome = engine.run(flags, !no_cache);
  if (cancel && cancel->cancelled()) {
    // The stop came after the engine's last look: what booted goes too.
    if (outcome.handle && *outcome.handle) (*outcome.handle)->stop(std::chrono::milliseconds::zero());
    throw LaunchStopped();
  }

  result.trail = map_trail(outcome.trail);
  result.working = std::move(outcome.config);
  if (outcome.ok && outcome.handle) {
    result.proc = std::move(*outcome.handle);
    if (!result.trail.empty() && result.trail.back().port) result.port = static_cast<int>(*result.trail.back().port);
  }
  if (result.proc) {
    // What the server really took, beside what was estimated for it; a log
    // that does not say costs nothing but a warning.
    const MeasuredBoot measured = measure_boot(last_server_log(result.trail), sets_log_verbosity(user.tokens()));
    result.allocation = measured.allocation;
    result.allocation_warning = measured.warning;
    if (result.allocation) store->record_allocation(*result.allocation);
    FlagList all = result.working;
    all.insert(all.end(), user.tokens().begin(), user.tokens().end());
    result.planned_footprint = planned_footprint(model, all, offloads(result.gpu));
  }
  result.store_warnings = store->warnings();
  if (!launcher->log_warning().empty()) result.log_warning = launcher->log_warning();
  result.persisted = store->persisted();
  result.cache = outcome.cache;
  result.cache_hits = outcome.cache_hits;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  result.elapsed_s = round_to(elapsed.count(), 2);
  return result;
}

LaunchResult launch_governed(const fs::path& server_bin, const fs::path& model_path, std::int64_t want_ctx,
                             int base_port, bool no_cache, AttemptCallback on_attempt) {
  return launch_governed(server_bin, model_path, want_ctx, base_port, no_cache, DB_PATH(), UserFlags{}, std::move(on_attempt));
}

}  // namespace kelmarin
