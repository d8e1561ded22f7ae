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
std::int64_t planned_footprint_bytes(const CatalogueEntry& entry, std::int64_t ctx, const UserFlags& user,
                                     const std::filesystem::path& db) {
  const std::string path = entry.parts.front().string();
  ModelFile model = read_model(path);
  const GpuInfo gpu = detect();
  const bool gpu_used = offloads(gpu);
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
  return gpu_used ? f.sum().gpu : f.total();
}

}  // namespace

struct ServeBackend::Slot {
  CatalogueEntry entry;
  std::int64_t footprint = 0;
  std::chrono::milliseconds ttl{0};  // zero: never unloaded for idleness
  std::unique_ptr<UpstreamKeyFile> key_file;
  std::shared_ptr<HostBackend> gate;
  std::unique_ptr<ModelHost> host;
  std::thread launcher;
  std::atomic<bool> launched{false};  // launch() returned (or threw)

  // Under the backend's mutex.
  std::size_t pending = 0;  // requests between the table and the gate
  Clock::time_point last_used = Clock::now();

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
    : catalogue_(std::move(catalogue)), options_(std::move(options)), runtime_(std::move(runtime)) {
  if (!runtime_.free_bytes) runtime_.free_bytes = measured_free_bytes;
  if (!runtime_.footprint_bytes) {
    const std::filesystem::path db = options_.db;
    runtime_.footprint_bytes = [db](const CatalogueEntry& e, std::int64_t ctx, const UserFlags& user) {
      return planned_footprint_bytes(e, ctx, user, db);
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
  const CatalogueSnapshot snapshot = catalogue_->snapshot();
  std::map<std::string, std::shared_ptr<Slot>> slots;
  std::map<std::string, std::size_t> queued;
  {
    MutexLock lock(&mu_);
    slots = slots_;
    queued = queued_;
  }
  std::vector<ModelStatus> out;
  for (const auto& e : snapshot.entries) {
    if (!e.usable()) continue;
    const auto it = slots.find(e.name);
    if (it == slots.end() || it->second->failed()) {
      ModelStatus s;
      s.name = e.name;
      s.state = ModelState::Stopped;
      s.context = e.settings.context;
      s.residency = "available";
      if (const auto q = queued.find(e.name); q != queued.end()) s.waiting = q->second;
      out.push_back(std::move(s));
      continue;
    }
    ModelStatus s = it->second->gate->models().front();
    s.residency = s.state == ModelState::Loading ? "loading" : "loaded";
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

std::int64_t ServeBackend::footprint_of(const CatalogueEntry& entry) const {
  try {
    return runtime_.footprint_bytes(entry, entry.settings.context.value_or(options_.default_ctx), model_flags(entry));
  } catch (const std::exception& e) {
    // The launch itself will say what is wrong; the model is then taken to
    // need the whole machine.
    log("serve: " + entry.name + ": no footprint (" + e.what() + ")");
    return std::numeric_limits<std::int64_t>::max() / 2;
  }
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
    if (name == except || slot->entry.settings.pinned || !slot->idle()) continue;
    if (!victim || slot->last_used < victim->last_used) {
      victim = slot;
      victim_name = name;
    }
  }
  if (victim) slots_.erase(victim_name);
  return victim;
}

void ServeBackend::unload_slot(const std::shared_ptr<Slot>& slot, const std::string& cause) {
  log("serve: unloading " + slot->entry.name + " (" + cause + ")");
  slot->host->stop();
  {
    MutexLock lock(&mu_);
    ++memory_changes_;
  }
  changed_.notify_all();
}

std::shared_ptr<ServeBackend::Slot> ServeBackend::start_load(const CatalogueEntry& entry, std::int64_t footprint) {
  auto slot = std::make_shared<Slot>();
  slot->entry = entry;
  slot->footprint = footprint;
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
  slot->host = std::make_unique<ModelHost>(std::move(request), slot->gate->observer(), runtime_.host);
  ++loads_;
  ++memory_changes_;
  log("serve: loading " + entry.name);
  Slot* raw = slot.get();
  slot->launcher = std::thread([this, raw] {
    set_current_thread_name("model-load");
    try {
      const LaunchResult& r = raw->host->launch();
      log("serve: " + raw->entry.name + (r.proc ? " is ready" : " did not boot"));
    } catch (const std::exception& e) {
      log("serve: " + raw->entry.name + " did not load: " + e.what());
    }
    raw->launched = true;
    {
      MutexLock lock(&mu_);
      ++memory_changes_;
    }
    changed_.notify_all();
  });
  slots_[entry.name] = slot;
  return slot;
}

AcquireResult ServeBackend::acquire(const std::string& model, Clock::time_point deadline,
                                    const std::function<bool()>& cancelled, std::uint64_t min_generation) {
  AcquireResult answer;
  CatalogueSnapshot snapshot = catalogue_->snapshot();
  std::string wanted = model;
  if (wanted.empty()) {
    // A request that names no model goes to the one loaded, when one is.
    const auto names = loaded();
    if (names.size() == 1) wanted = names.front();
  }
  const CatalogueEntry* found = find_entry(snapshot, wanted);
  if (!found && !wanted.empty()) {
    // Files added since the last look are found without a restart.
    try {
      snapshot = catalogue_->rescan();
    } catch (const std::exception& e) {
      log(std::string("serve: the catalogue was not read again: ") + e.what());
    }
    found = find_entry(snapshot, wanted);
  }
  if (!found) {
    answer.kind = AcquireResult::Kind::UnknownModel;
    answer.known = names_by_closeness(snapshot, wanted);
    return answer;
  }
  if (!found->usable()) {
    answer.kind = AcquireResult::Kind::Stopped;
    answer.state = ModelState::Stopped;
    return answer;
  }
  const CatalogueEntry entry = *found;
  const std::string& name = entry.name;
  std::optional<std::int64_t> footprint;

  MutexLock lock(&mu_);
  bool queued = false;
  const auto leave_queue = [&] {
    mu_.assert_held();
    if (queued && --queued_[name] == 0) queued_.erase(name);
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
    if (const auto it = slots_.find(name); it != slots_.end()) {
      const std::shared_ptr<Slot> slot = it->second;
      leave_queue();
      ++slot->pending;
      lock.unlock();
      answer = slot->gate->acquire(name, deadline, cancelled, min_generation);
      lock.lock();
      --slot->pending;
      slot->last_used = Clock::now();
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
    if (Clock::now() >= deadline) {
      leave_queue();
      answer.kind = AcquireResult::Kind::TimedOut;
      answer.state = ModelState::Loading;
      return answer;
    }
    const bool load_running =
        std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return !s.second->launched; });
    if (!load_running) {
      if (!footprint) {
        lock.unlock();
        footprint = footprint_of(entry);
        lock.lock();
        continue;
      }
      if (slots_.empty()) {
        start_load(entry, *footprint);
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
      const bool unchanged = !slots_.count(name) && std::none_of(slots_.begin(), slots_.end(), [](const auto& s) {
        return !s.second->launched;
      });
      if (unchanged) {
        if (free >= *footprint + options_.reserve_bytes) {
          start_load(entry, *footprint);
          continue;
        }
        if (const auto victim = take_idle_victim(name)) {
          lock.unlock();
          unload_slot(victim, "room for " + name);
          lock.lock();
          continue;
        }
      }
    }
    changed_.wait_until(mu_, std::min(deadline, Clock::now() + CANCEL_CHECK));
  }
}

UnloadResult ServeBackend::unload(const std::string& wanted) {
  const CatalogueSnapshot snapshot = catalogue_->snapshot();
  const CatalogueEntry* entry = find_entry(snapshot, wanted);
  const std::string name = entry ? entry->name : wanted;
  std::shared_ptr<Slot> slot;
  {
    MutexLock lock(&mu_);
    const auto it = slots_.find(name);
    if (it == slots_.end()) return UnloadResult::NotLoaded;
    if (!it->second->idle()) return UnloadResult::Draining;
    slot = it->second;
    slots_.erase(it);
  }
  unload_slot(slot, "asked");
  return UnloadResult::Unloaded;
}

void ServeBackend::idle_loop() {
  set_current_thread_name("model-idle");
  MutexLock lock(&mu_);
  while (!stopping_) {
    changed_.wait_until(mu_, Clock::now() + options_.idle_check);
    if (stopping_) break;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Slot>> expired;
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& slot = *it->second;
      if (slot.busy()) slot.last_used = now;
      if (slot.ttl.count() > 0 && !slot.entry.settings.pinned && slot.idle() && now - slot.last_used >= slot.ttl) {
        expired.push_back(it->second);
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    lock.unlock();
    for (const auto& slot : expired) unload_slot(slot, "idle");
    expired.clear();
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
