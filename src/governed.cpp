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
  const std::string version =
      version_query_ ? version_query_(server_bin_, cancel_) : server_version(server_bin_, cancel_);
  // A stopped launch remembers nothing: its server is about to be killed.
  if (cancel_ && cancel_->cancelled()) throw LaunchStopped();
  persisted_ = tolerant("could not remember this configuration", [&] {
    booted_row_ = store_.record_success(key_, {config, stored, version, meta_.name.value_or(""), model_path_});
  });
}

GovernedRuntime GovernedRuntime::complete(GovernedRuntime rt) {
  if (!rt.read_model) {
    rt.read_model = [](const fs::path& model) { return kelmarin::read_model(model.string()); };
  }
  if (!rt.detect_gpu) rt.detect_gpu = [] { return detect(); };
  if (!rt.available_ram_gb) rt.available_ram_gb = [] { return kelmarin::available_ram_gb(); };
  if (!rt.machine_fingerprint) {
    rt.machine_fingerprint = [](const GpuInfo& gpu) { return kelmarin::machine_fingerprint(gpu); };
  }
  if (!rt.model_hash) rt.model_hash = [](const fs::path& model) { return kelmarin::model_hash(model); };
  if (!rt.server_version) {
    rt.server_version = [](const fs::path& server_bin, const CancelToken* cancel) {
      return kelmarin::server_version(server_bin, cancel);
    };
  }
  if (!rt.vram_probe) rt.vram_probe = std::make_shared<VramProbe>();
  rt.clocks = Clocks::complete(std::move(rt.clocks));
  if (!rt.server) rt.server = ServerRuntime::real();
  if (!rt.server->clocks.steady) rt.server->clocks.steady = rt.clocks.steady;
  if (!rt.server->clocks.wall) rt.server->clocks.wall = rt.clocks.wall;
  return rt;
}

LaunchResult launch_governed(const GovernedRequest& request, const GovernedRuntime& runtime) {
  const GovernedRuntime rt = GovernedRuntime::complete(runtime);
  const auto started = rt.clocks.steady();
  const CancelToken* cancel = request.cancel;
  const auto check_stop = [cancel] {
    if (cancel && cancel->cancelled()) throw LaunchStopped();
  };
  check_stop();

  const fs::path& model_path = request.model_path;
  const UserFlags& user = request.user;
  const std::int64_t want_ctx = request.want_ctx;
  LaunchResult result;
  // Read once: the plan takes its metadata, the footprint its tensor table.
  const ModelFile model = rt.read_model(model_path);
  result.meta = model.meta;
  result.gpu = rt.detect_gpu();
  const std::string fingerprint = rt.machine_fingerprint(result.gpu);
  const std::string hash = rt.model_hash(model_path);
  const std::string& user_key = user.key();
  result.store_key = StoreKey{fingerprint, hash, want_ctx, user_key};
  result.user = user;
  auto [flags, why] = plan_with_user(result.meta, result.gpu, want_ctx, user, rt.available_ram_gb());
  result.why = std::move(why);
  const Pins& pins = user.pins();
  result.skipped = skipped_axes(pins);
  result.all_pinned = every_axis_pinned(pins, result.meta, flags);
  check_stop();

  LauncherOptions launcher_options;
  launcher_options.server_bin = request.server_bin;
  launcher_options.model = model_path;
  launcher_options.base_port = request.base_port;
  launcher_options.boot_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(scaled_boot_timeout(result.meta));
  auto launcher = std::make_shared<LlamaServerLauncher>(std::move(launcher_options), *rt.server);
  launcher->set_user_flags(user);
  launcher->set_phase_callback(request.on_phase);
  launcher->set_cancel(cancel);
  auto store = std::make_shared<StoreAdapter>(fingerprint, hash, want_ctx, request.server_bin, result.meta,
                                              request.db.empty() ? DB_PATH() : request.db, user_key,
                                              stored_model_path(model_path));
  store->set_cancel(cancel);
  store->set_version_query(rt.server_version);
  Quindle<FlagList, ServerProcess> engine({rt.vram_probe}, default_axes(result.meta, pins), launcher, store,
                                          DEFAULT_MAX_TRIES);

  if (request.on_attempt) {
    engine.on_entry([&](const TrailEntry& entry) { request.on_attempt(map_trail({entry}).front()); });
  }
  Outcome<FlagList, ServerProcess> outcome = engine.run(flags, !request.no_cache);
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
  const std::chrono::duration<double> elapsed = rt.clocks.steady() - started;
  result.elapsed_s = round_to(elapsed.count(), 2);
  return result;
}

}  // namespace kelmarin
