#include "model_server.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <utility>

#include "footprint.h"
#include "host_backend.h"
#include "measured_boot.h"
#include "plan_machine.h"
#include "secrets.h"
#include "store.h"
#include "user_flags.h"
#include "util/free_port.h"
#include "util/thread_name.h"
#include "vram.h"

namespace kelmarin {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The usable names, the closest to `wanted` first.
std::vector<std::string> names_by_closeness(const CatalogueSnapshot& snapshot, const std::string& wanted) {
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const auto& e : snapshot.entries)
    if (e.usable()) scored.emplace_back(edit_distance(wanted, e.name), e.name);
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> out;
  for (auto& [score, name] : scored) out.push_back(std::move(name));
  return out;
}

bool names_projector(const FlagList& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const std::string& f) {
    return f == "-mm" || f == "--mmproj" || f.rfind("--mmproj=", 0) == 0;
  });
}

// The user's flags of a model: models.toml's, and its projector when they
// name none.
UserFlags model_flags(const CatalogueEntry& entry) {
  FlagList flags = entry.settings.flags;
  if (entry.projector && !names_projector(flags)) {
    flags.push_back("--mmproj");
    flags.push_back(entry.projector->string());
  }
  return make_user_flags(flags, {});
}

std::int64_t measured_free_bytes() {
  const GpuInfo gpu = detect();
  if (offloads(gpu) && gpu.free_gb >= 0) return static_cast<std::int64_t>(gpu.free_gb * GIB);
  return static_cast<std::int64_t>(available_ram_gb().value_or(0.0) * GIB);
}

// The footprint of the configuration the planner would launch now, corrected
// by the newest measured boot of the model on this machine.
// `held_bytes`: what the models loaded now hold of the free memory. The plan
// is the one the model would get with them unloaded, so that a model that
// fits whole on the GPU alone is not planned down to squeeze in beside the
// others: they make room for it instead, or it waits.
ModelFootprint planned_footprint_bytes(const CatalogueEntry& entry, std::int64_t ctx, const UserFlags& user,
                                     const std::filesystem::path& db, std::int64_t held_bytes) {
  const std::string path = entry.parts.front().string();
  ModelFile model = read_model(path);
  GpuInfo gpu = detect();
  const bool gpu_used = offloads(gpu);
  if (gpu_used && held_bytes > 0) {
    const double held_gb = static_cast<double>(held_bytes) / (1024.0 * 1024.0 * 1024.0);
    gpu.free_gb = gpu.total_gb > 0 ? std::min(gpu.total_gb, gpu.free_gb + held_gb) : gpu.free_gb + held_gb;
  }
  FlagList flags = plan_with_user(model.meta, gpu, ctx, user, available_ram_gb()).first;
  flags.insert(flags.end(), user.tokens().begin(), user.tokens().end());
  const FootprintInputs in = footprint_inputs(std::move(model), flags, gpu_used);
  std::optional<MeasuredConfig> measured;
  try {
    measured = ConfigStore::open_read_only(db.empty() ? DB_PATH() : db)
                   .latest_allocation(machine_fingerprint(gpu), model_hash(path));
  } catch (const std::exception&) {
    // No store, or unreadable: the estimate stands.
  }
  const Footprint f = measured ? corrected_estimate(in, measured->allocation, measured->flags) : estimate_footprint(in);
  return ModelFootprint(gpu_used ? f.sum().gpu : f.total(), measured.has_value());
}

constexpr double MIB = 1024.0 * 1024.0;

}  // namespace

std::int64_t serve_floor_mib(std::int64_t reserve_bytes) {
  const auto share = static_cast<std::int64_t>(static_cast<double>(reserve_bytes) / MIB) * FLOOR_SHARE_PERCENT / 100;
  return std::clamp(share, FLOOR_MIN_MIB, FLOOR_MAX_MIB);
}

// The loads of one backend, as its hosts' VRAM samples count them back.
class ServeBackend::Admitted {
 public:
  explicit Admitted(std::chrono::milliseconds settle) : settle_(settle) {}

  void began(std::uint64_t id, std::int64_t bytes) {
    MutexLock lock(&mu_);
    loads_[id] = Load{bytes, std::nullopt};
  }
  void ended(std::uint64_t id) {
    MutexLock lock(&mu_);
    if (const auto it = loads_.find(id); it != loads_.end()) it->second.ended = Clock::now();
  }
  // The bytes of the other loads that run, or ended less than the settle
  // time ago.
  std::int64_t credit_for(std::uint64_t id) {
    MutexLock lock(&mu_);
    const auto now = Clock::now();
    std::int64_t sum = 0;
    for (auto it = loads_.begin(); it != loads_.end();) {
      if (it->second.ended && now - *it->second.ended >= settle_) {
        it = loads_.erase(it);
        continue;
      }
      if (it->first != id) sum += it->second.bytes;
      ++it;
    }
    return sum;
  }

 private:
  struct Load {
    std::int64_t bytes = 0;
    std::optional<Clock::time_point> ended;
  };
  const std::chrono::milliseconds settle_;
  Mutex mu_;
  std::map<std::uint64_t, Load> loads_ GUARDED_BY(mu_);
};

namespace {

// One host's free-VRAM probe: the shared reading, with what the backend
// admitted for the other models' loads counted back.
class AdmittedVramProbe final : public Probe {
 public:
  AdmittedVramProbe(std::shared_ptr<Probe> inner, std::shared_ptr<ServeBackend::Admitted> admitted, std::uint64_t id)
      : inner_(std::move(inner)), admitted_(std::move(admitted)), id_(id) {}
  std::string name() const override { return inner_->name(); }
  Measurement read() override {
    Measurement m = inner_->read();
    if (m.source == "measured") m.value += static_cast<double>(admitted_->credit_for(id_)) / MIB;
    return m;
  }

 private:
  const std::shared_ptr<Probe> inner_;
  const std::shared_ptr<ServeBackend::Admitted> admitted_;
  const std::uint64_t id_;
};

}  // namespace

struct ServeBackend::Slot {
  CatalogueEntry entry;
  std::uint64_t id = 0;  // its load's, in the admitted loads
  ModelFootprint footprint;
  bool alone = false;                // nothing loads beside it
  std::chrono::milliseconds ttl{0};  // zero: never unloaded for idleness
  std::unique_ptr<UpstreamKeyFile> key_file;
  std::shared_ptr<HostBackend> gate;
  std::unique_ptr<ModelHost> host;
  std::thread launcher;
  std::atomic<bool> launched{false};  // launch() returned (or threw)

  // Under the backend's mutex.
  std::size_t pending = 0;  // requests between the table and the gate
  Clock::time_point last_used = Clock::now();
  // Takes no new requests, and is unloaded once nothing is in flight; the
  // cause is "room" or "user".
  std::optional<std::string> draining;

  bool idle() const {
    if (!launched || host->state().state != ModelState::Ready || pending > 0) return false;
    const ModelStatus s = gate->models().front();
    return s.in_flight == 0 && s.waiting == 0;
  }
  bool busy() const {
    const ModelStatus s = gate->models().front();
    return pending > 0 || s.in_flight > 0 || s.waiting > 0;
  }
  bool failed() const { return launched && host->state().state == ModelState::Stopped; }

  ~Slot() {
    if (host) host->stop();
    if (launcher.joinable()) launcher.join();
  }
};

ServeBackend::ServeBackend(std::shared_ptr<Catalogue> catalogue, ServeOptions options, ServeRuntime runtime)
    : catalogue_(std::move(catalogue)),
      options_(std::move(options)),
      runtime_(std::move(runtime)),
      admitted_(std::make_shared<Admitted>(options_.load_settle)) {
  if (!runtime_.free_bytes) runtime_.free_bytes = measured_free_bytes;
  if (!runtime_.footprint_bytes) {
    const std::filesystem::path db = options_.db;
    runtime_.footprint_bytes = [this, db](const CatalogueEntry& e, std::int64_t ctx, const UserFlags& user) {
      return planned_footprint_bytes(e, ctx, user, db, held_bytes());
    };
  }
  catalogue_->rescan();
  idle_thread_ = std::thread([this] { idle_loop(); });
}

ServeBackend::~ServeBackend() { stop_all(); }

void ServeBackend::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

std::vector<ModelStatus> ServeBackend::models() const {
  const auto snapshot = catalogue_->shared_snapshot();
  std::map<std::string, std::shared_ptr<Slot>> slots;
  std::map<std::string, std::size_t> queued;
  std::map<std::string, Counts> counts;
  std::map<std::string, std::optional<ModelFootprint>> footprints;
  std::map<std::string, Clock::time_point> last_used;
  {
    MutexLock lock(&mu_);
    slots = slots_;
    queued = queued_;
    counts = counts_;
    footprints = footprints_;
    for (const auto& [name, slot] : slots_) last_used[name] = slot->last_used;
  }
  // Footprints not worked out yet are, outside the lock (the planner reads
  // the model and the GPU).
  bool found_new = false;
  for (const auto& e : snapshot->entries) {
    if (!e.usable() || footprints.count(e.name)) continue;
    footprints[e.name] = footprint_reading(e);
    found_new = true;
  }
  if (found_new) {
    MutexLock lock(&mu_);
    for (const auto& [name, f] : footprints) footprints_.emplace(name, f);
  }
  const auto now = Clock::now();
  std::vector<ModelStatus> out;
  for (const auto& e : snapshot->entries) {
    if (!e.usable()) continue;
    const auto it = slots.find(e.name);
    const std::size_t waiting_load = queued.count(e.name) ? queued[e.name] : 0;
    ModelStatus s;
    if (it == slots.end() || it->second->failed()) {
      s.name = e.name;
      s.state = ModelState::Stopped;
      s.context = e.settings.context;
      s.residency = "available";
      s.waiting = waiting_load;
    } else {
      s = it->second->gate->models().front();
      s.residency = s.state == ModelState::Loading ? "loading" : "loaded";
      if (s.state == ModelState::Ready && s.in_flight == 0)
        s.idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_used[e.name]);
      // Requests for a model that drains wait for its next load: held too.
      s.waiting += waiting_load;
    }
    if (const auto& f = footprints[e.name]) {
      s.footprint_bytes = f->bytes;
      s.footprint_measured = f->measured;
    }
    Counts c = counts.count(e.name) ? counts[e.name] : Counts{};
    c.queue_length = s.waiting;
    s.counted = c;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> ServeBackend::loaded() const {
  MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [name, slot] : slots_)
    if (!slot->failed()) out.push_back(name);
  return out;
}

std::int64_t ServeBackend::loads() const {
  MutexLock lock(&mu_);
  return loads_;
}

std::optional<ModelFootprint> ServeBackend::footprint_reading(const CatalogueEntry& entry) const {
  try {
    return runtime_.footprint_bytes(entry, entry.settings.context.value_or(options_.default_ctx), model_flags(entry));
  } catch (const std::exception& e) {
    log("serve: " + entry.name + ": no footprint (" + e.what() + ")");
    return std::nullopt;
  }
}

std::int64_t ServeBackend::held_bytes() const {
  MutexLock lock(&mu_);
  std::int64_t held = 0;
  for (const auto& [name, slot] : slots_)
    held = std::min(held + slot->footprint.bytes, std::numeric_limits<std::int64_t>::max() / 2);
  return held;
}

ModelFootprint ServeBackend::footprint_of(const CatalogueEntry& entry) const {
  // Without one, the launch itself will say what is wrong; the model is then
  // taken to need the whole machine.
  return footprint_reading(entry).value_or(ModelFootprint(std::numeric_limits<std::int64_t>::max() / 2));
}

void ServeBackend::forget_failed() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->second->failed()) {
      log("serve: " + it->first + " is not served (its server ended)");
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<ServeBackend::Slot> ServeBackend::take_idle_victim(const std::string& except) {
  std::shared_ptr<Slot> victim;
  std::string victim_name;
  for (const auto& [name, slot] : slots_) {
    if (name == except || slot->entry.settings.pinned || slot->draining || !slot->idle()) continue;
    if (!victim || slot->last_used < victim->last_used) {
      victim = slot;
      victim_name = name;
    }
  }
  if (victim) slots_.erase(victim_name);
  return victim;
}

bool ServeBackend::drain_busy_victim(const std::string& except) {
  std::shared_ptr<Slot> victim;
  for (const auto& [name, slot] : slots_) {
    if (name == except || slot->entry.settings.pinned || slot->draining || !slot->launched) continue;
    if (!victim || slot->last_used < victim->last_used) victim = slot;
  }
  if (!victim) return false;
  victim->draining = "room";
  log("serve: " + victim->entry.name + " takes no new requests, to make room for " + except);
  return true;
}

std::vector<std::shared_ptr<ServeBackend::Slot>> ServeBackend::take_drained() {
  std::vector<std::shared_ptr<Slot>> out;
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (it->second->draining && it->second->launched && !it->second->busy()) {
      out.push_back(it->second);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void ServeBackend::unload_slot(const std::shared_ptr<Slot>& slot, const std::string& cause, const std::string& why) {
  log("serve: unloading " + slot->entry.name + " (" + why + ")");
  slot->host->stop();
  {
    MutexLock lock(&mu_);
    ++memory_changes_;
    Counts& c = counts_[slot->entry.name];
    if (cause == "idle") ++c.unloads_idle;
    else if (cause == "room") ++c.unloads_room;
    else ++c.unloads_user;
  }
  changed_.notify_all();
}

std::shared_ptr<ServeBackend::Slot> ServeBackend::start_load(const CatalogueEntry& entry,
                                                             const ModelFootprint& footprint, bool alone) {
  auto slot = std::make_shared<Slot>();
  slot->entry = entry;
  slot->id = ++next_slot_id_;
  slot->footprint = footprint;
  slot->alone = alone;
  slot->ttl = entry.settings.ttl ? std::chrono::duration_cast<std::chrono::milliseconds>(*entry.settings.ttl)
                                 : options_.default_ttl;
  const std::string key = random_secret();
  slot->key_file = std::make_unique<UpstreamKeyFile>(key, options_.key_dir);
  slot->gate = std::make_shared<HostBackend>(entry.name, key);
  HostRequest request;
  request.launch.server_bin = options_.server_bin;
  request.launch.model_path = entry.parts.front();
  request.launch.want_ctx = entry.settings.context.value_or(options_.default_ctx);
  request.launch.base_port =
      options_.port_block ? options_.port_block() : free_loopback_port_block(LAUNCH_PORT_SPAN);
  request.launch.user = model_flags(entry).with_upstream({slot->key_file->path(), key});
  request.launch.no_cache = options_.no_cache;
  request.launch.db = options_.db;
  request.serving = options_.serving;
  // Every host's watchdog holds the same floor, and sees the others' loads
  // counted back (see the top).
  WatchdogOptions& wo = request.serving.watchdog;
  if (!wo.floor_mb) wo.floor_mb = serve_floor_mib(options_.reserve_bytes);
  std::shared_ptr<Probe> inner = wo.runtime.vram_probe ? wo.runtime.vram_probe : std::make_shared<VramProbe>();
  wo.runtime.vram_probe = std::make_shared<AdmittedVramProbe>(std::move(inner), admitted_, slot->id);
  slot->host = std::make_unique<ModelHost>(std::move(request), slot->gate->observer(), runtime_.host);
  ++loads_;
  ++counts_[entry.name].loads;
  ++memory_changes_;
  footprints_.erase(entry.name);
  room_wanted_since_.erase(entry.name);
  admitted_->began(slot->id, footprint.bytes);
  log("serve: loading " + entry.name + (alone ? " (alone: it needs the whole machine)" : ""));
  Slot* raw = slot.get();
  slot->launcher = std::thread([this, raw] {
    set_current_thread_name("model-load");
    const auto began = Clock::now();
    try {
      const LaunchResult& r = raw->host->launch();
      log("serve: " + raw->entry.name + (r.proc ? " is ready" : " did not boot"));
    } catch (const std::exception& e) {
      log("serve: " + raw->entry.name + " did not load: " + e.what());
    }
    admitted_->ended(raw->id);
    {
      MutexLock lock(&mu_);
      ++memory_changes_;
      counts_[raw->entry.name].load_seconds += std::chrono::duration<double>(Clock::now() - began).count();
      // The measured boot may have corrected it.
      footprints_.erase(raw->entry.name);
    }
    // Last, outside the lock: from here on the slot may be unloaded, and a
    // slot is dropped (and this thread joined) under the backend's lock.
    raw->launched = true;
    changed_.notify_all();
  });
  slots_[entry.name] = slot;
  return slot;
}

AcquireResult ServeBackend::acquire(const std::string& model, Clock::time_point deadline,
                                    const std::function<bool()>& cancelled, std::uint64_t min_generation) {
  const auto began = Clock::now();
  AcquireResult answer;
  auto snapshot = catalogue_->shared_snapshot();
  std::string wanted = model;
  if (wanted.empty()) {
    // A request that names no model goes to the one loaded, when one is.
    const auto names = loaded();
    if (names.size() == 1) wanted = names.front();
  }
  const CatalogueEntry* found = find_entry(*snapshot, wanted);
  if (!found && !wanted.empty()) {
    // Files added since the last look are found without a restart.
    try {
      catalogue_->rescan();
      snapshot = catalogue_->shared_snapshot();
    } catch (const std::exception& e) {
      log(std::string("serve: the catalogue was not read again: ") + e.what());
    }
    found = find_entry(*snapshot, wanted);
  }
  if (!found) {
    answer.kind = AcquireResult::Kind::UnknownModel;
    answer.known = names_by_closeness(*snapshot, wanted);
    return answer;
  }
  if (!found->usable()) {
    answer.kind = AcquireResult::Kind::Stopped;
    answer.state = ModelState::Stopped;
    return answer;
  }
  const CatalogueEntry entry = *found;
  const std::string& name = entry.name;
  std::optional<ModelFootprint> footprint;

  MutexLock lock(&mu_);
  bool queued = false;
  const auto leave_queue = [&] {
    mu_.assert_held();
    if (queued && --queued_[name] == 0) {
      queued_.erase(name);
      room_wanted_since_.erase(name);
    }
    queued = false;
  };
  for (;;) {
    if (stopping_) {
      leave_queue();
      answer.kind = AcquireResult::Kind::Stopped;
      answer.state = ModelState::Stopped;
      return answer;
    }
    forget_failed();
    if (auto drained = take_drained(); !drained.empty()) {
      lock.unlock();
      for (const auto& slot : drained)
        unload_slot(slot, *slot->draining, *slot->draining == "user" ? "asked" : "drained for room");
      drained.clear();
      lock.lock();
      continue;
    }
    if (const auto it = slots_.find(name); it != slots_.end() && !it->second->draining) {
      const std::shared_ptr<Slot> slot = it->second;
      leave_queue();
      ++slot->pending;
      lock.unlock();
      answer = slot->gate->acquire(name, deadline, cancelled, min_generation);
      lock.lock();
      --slot->pending;
      slot->last_used = Clock::now();
      if (answer.kind == AcquireResult::Kind::Leased) {
        Counts& c = counts_[name];
        c.wait_seconds += std::chrono::duration<double>(slot->last_used - began).count();
        ++c.waits;
      }
      changed_.notify_all();
      return answer;
    }
    if (!queued) {
      if (queued_[name] >= options_.queue_limit) {
        answer.kind = AcquireResult::Kind::TimedOut;
        answer.state = ModelState::Loading;
        return answer;
      }
      ++queued_[name];
      queued = true;
    }
    if (cancelled && cancelled()) {
      leave_queue();
      answer.kind = AcquireResult::Kind::Cancelled;
      return answer;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      leave_queue();
      answer.kind = AcquireResult::Kind::TimedOut;
      answer.state = ModelState::Loading;
      return answer;
    }
    auto wake = std::min(deadline, now + CANCEL_CHECK);
    const auto load_running = [this] {
      mu_.assert_held();
      return std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return !s.second->launched; });
    };
    // A draining slot of this model is waited for: its requests end first.
    if (!load_running() && !slots_.count(name)) {
      if (!footprint) {
        lock.unlock();
        // A file gone since the catalogue was read cannot load: the request
        // is told so now, before any model is unloaded for it.
        for (const auto& part : entry.parts) {
          std::error_code ec;
          if (!std::filesystem::exists(part, ec) && !ec) {
            log("serve: " + name + " did not load: " + part.string() + ": No such file or directory");
            lock.lock();
            leave_queue();
            answer.kind = AcquireResult::Kind::Stopped;
            answer.state = ModelState::Stopped;
            return answer;
          }
        }
        footprint = footprint_of(entry);
        lock.lock();
        continue;
      }
      std::int64_t free = 0;
      if (free_reading_ && free_reading_changes_ == memory_changes_ &&
          Clock::now() - free_reading_at_ < FREE_MEMORY_RECHECK) {
        free = *free_reading_;
      } else {
        const std::uint64_t changes = memory_changes_;
        lock.unlock();
        free = runtime_.free_bytes();
        lock.lock();
        free_reading_ = free;
        free_reading_changes_ = changes;
        free_reading_at_ = Clock::now();
      }
      // The table may have changed while the lock was let go.
      if (!slots_.count(name) && !load_running() && !stopping_) {
        const std::int64_t needs = footprint->bytes + options_.reserve_bytes;
        std::int64_t loaded_bytes = 0;
        bool beside_alone = false;
        for (const auto& [other, slot] : slots_) {
          // An unknown footprint stands for the whole machine: no sum overflows.
          loaded_bytes = std::min(loaded_bytes + slot->footprint.bytes, std::numeric_limits<std::int64_t>::max() / 2);
          beside_alone = beside_alone || slot->alone;
        }
        const bool alone = needs > free + loaded_bytes;
        // The room a model waited for is its own: one that waited longer
        // loads first, or the drain made for it goes to another.
        const auto mine = room_wanted_since_.find(name);
        const bool waited = mine != room_wanted_since_.end();
        const Clock::time_point my_since = waited ? mine->second : Clock::time_point::max();
        const bool overtaken = std::any_of(room_wanted_since_.begin(), room_wanted_since_.end(), [&](const auto& w) {
          return w.first != name && w.second < my_since;
        });
        if (overtaken) {
          // It is woken when the one before it loads.
        } else if (slots_.empty()) {
          start_load(entry, *footprint, alone);
          continue;
        } else if (!alone && !beside_alone && free >= needs) {
          start_load(entry, *footprint, false);
          continue;
        } else if (auto victim = take_idle_victim(name)) {
          lock.unlock();
          unload_slot(victim, "room", "room for " + name);
          victim.reset();  // not under the lock: the slot joins its threads
          lock.lock();
          continue;
        } else if (std::none_of(slots_.begin(), slots_.end(),
                                [](const auto& s) { return s.second->draining.has_value(); })) {
          // Only busy models are left to make room. A drain under way will;
          // else the fairness bound says when one must.
          const auto since = room_wanted_since_.emplace(name, Clock::now()).first->second;
          if (Clock::now() - since >= options_.fairness) {
            if (drain_busy_victim(name)) continue;
          } else {
            wake = std::min(wake, since + options_.fairness);
          }
        }
      }
    }
    changed_.wait_until(mu_, wake);
  }
}

UnloadResult ServeBackend::unload(const std::string& wanted) {
  const CatalogueSnapshot snapshot = catalogue_->snapshot();
  const CatalogueEntry* entry = find_entry(snapshot, wanted);
  const std::string name = entry ? entry->name : wanted;
  std::shared_ptr<Slot> slot;
  {
    MutexLock lock(&mu_);
    forget_failed();
    const auto it = slots_.find(name);
    if (it == slots_.end()) return UnloadResult::NotLoaded;
    if (!it->second->idle()) {
      if (!it->second->draining) {
        it->second->draining = "user";
        log("serve: " + name + " takes no new requests, and is unloaded once those in flight end");
      }
      changed_.notify_all();
      return UnloadResult::Draining;
    }
    slot = it->second;
    slots_.erase(it);
  }
  unload_slot(slot, "user", "asked");
  return UnloadResult::Unloaded;
}

void ServeBackend::idle_loop() {
  set_current_thread_name("model-idle");
  MutexLock lock(&mu_);
  while (!stopping_) {
    const bool draining =
        std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.second->draining.has_value(); });
    changed_.wait_until(mu_, Clock::now() + (draining ? std::min<std::chrono::milliseconds>(CANCEL_CHECK, options_.idle_check)
                                                       : options_.idle_check));
    if (stopping_) break;
    const auto now = Clock::now();
    std::vector<std::pair<std::shared_ptr<Slot>, std::string>> ending;  // (slot, cause)
    for (const auto& slot : take_drained()) ending.emplace_back(slot, *slot->draining);
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& slot = *it->second;
      if (slot.busy()) slot.last_used = now;
      if (slot.ttl.count() > 0 && !slot.entry.settings.pinned && slot.idle() && now - slot.last_used >= slot.ttl) {
        ending.emplace_back(it->second, "idle");
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    if (ending.empty()) continue;
    lock.unlock();
    for (const auto& [slot, cause] : ending)
      unload_slot(slot, cause, cause == "user" ? "asked" : cause == "room" ? "drained for room" : "idle");
    ending.clear();
    lock.lock();
  }
}

void ServeBackend::stop_all() {
  std::map<std::string, std::shared_ptr<Slot>> slots;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    slots.swap(slots_);
  }
  changed_.notify_all();
  if (idle_thread_.joinable()) idle_thread_.join();
  for (const auto& [name, slot] : slots) {
    slot->host->cancel();
    slot->host->stop();
  }
  slots.clear();
}

}  // namespace kelmarin
