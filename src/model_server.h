// The models on demand: a front-door Backend over the whole catalogue. A
// request's "model" field (a name, an alias or a path: find_entry) picks the
// model; a model that is not loaded is launched in a model host of its own
// (its own server, private key, private block of ports, and the context and
// flags models.toml gives it) while its requests wait for it, as any held
// request waits; a loaded one is leased at once. Each load has its own
// HostBackend, whose gate holds and counts the model's requests.
//
// Residency is decided by memory, never by a count of models. Before a load,
// the model's footprint (the estimate corrected by a measured boot of it on
// this machine when the store has one, else the exact estimate; on the GPU
// when the plan offloads, else in RAM) plus the planner's reserve is compared
// with the free memory measured at that moment (ServeRuntime::free_bytes:
// the GPU detection the planner uses, RAM on a machine without a GPU). When
// it does not fit, the least recently used idle models are unloaded, one at a
// time with the memory measured again after each, until it fits. Idle means
// ready, with no request in flight, none waiting and none on its way to the
// gate, and not pinned: a model with a request in flight is never unloaded,
// so no request is ever cut. When nothing idle is left to unload, the request
// waits (looking again every CANCEL_CHECK, and at once when a model is
// unloaded or a load ends) until its deadline. A model with nothing else
// loaded is loaded whatever the reading says: it then has the machine to
// itself, and its launch's ladder fits it down.
//
// Loads run one at a time: the free memory read before a load cannot show
// what a load still booting will take, so a second load waits until the
// first is ready (or failed). Two requests for two unloaded models at once
// therefore load one after the other.
//
// Queue: at most ServeOptions::queue_limit requests wait per model for it to
// be loaded; one beyond that is answered TimedOut at once (the door's 503
// with Retry-After).
//
// Idle unload: a thread of its own looks every idle_check and unloads a ready
// model idle for longer than its ttl (models.toml, else default_ttl; zero:
// never; a pinned model: never). A model's idle time runs from the last
// request leased on it, and from the last look that saw one in flight, so a
// long request does not count as idle time.
//
// A model whose launch booted nothing, or whose watchdog gave up, is
// forgotten: its waiting requests are answered Stopped, and the next request
// tries a new load.
//
// Threads: safe from any thread. stop_all() (and the destructor) unloads
// every model and ends the idle thread; acquire() after it answers Stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "model_host.h"
#include "upstream.h"
#include "util/mutex.h"

namespace kelmarin {

// A model idle this long is unloaded unless models.toml says otherwise.
inline constexpr std::chrono::minutes DEFAULT_MODEL_TTL{10};
// Requests that may wait for one model to be loaded.
inline constexpr std::size_t SERVE_QUEUE_LIMIT = 64;
// How often the idle thread looks.
inline constexpr std::chrono::seconds IDLE_CHECK{5};
// How long one reading of the free memory stands for every request that
// waits for room, while no model was loaded or unloaded meanwhile: the
// reading runs the GPU's tool, and many requests may wait.
inline constexpr std::chrono::seconds FREE_MEMORY_RECHECK{1};

// What the backend needs of the outside world; tests replace it.
struct ServeRuntime {
  // Free memory now, in bytes: the GPU's as detect() measures it when the
  // planner offloads, else the available RAM. Empty: that reading.
  std::function<std::int64_t()> free_bytes;
  // What `entry` takes once loaded with `ctx` and the user's `flags`, in
  // bytes, without the reserve. Empty: the footprint described at the top.
  std::function<std::int64_t(const CatalogueEntry& entry, std::int64_t ctx, const UserFlags& user)> footprint_bytes;
  // The model host's own outside world (its launch).
  HostRuntime host;
};

struct ServeOptions {
  std::filesystem::path server_bin;
  std::filesystem::path db;       // the configuration store; empty: DB_PATH()
  std::filesystem::path key_dir;  // where the servers' key files go; empty: kelmarin_runtime_dir()
  std::int64_t default_ctx = DEFAULT_CTX;
  std::chrono::milliseconds default_ttl = DEFAULT_MODEL_TTL;
  std::int64_t reserve_bytes = static_cast<std::int64_t>(RESERVE_GB * 1024 * 1024 * 1024);
  std::size_t queue_limit = SERVE_QUEUE_LIMIT;
  std::chrono::milliseconds idle_check = IDLE_CHECK;
  bool no_cache = false;
  // The watchdog and the stop's grace periods of every host.
  ServingOptions serving;
  // The first port of a free block for one model's launch; empty:
  // free_loopback_port_block(LAUNCH_PORT_SPAN).
  std::function<int()> port_block;
  // One line per load and unload; nowhere when empty.
  std::function<void(const std::string& line)> log;
};

class ServeBackend final : public Backend {
 public:
  // Rescans the catalogue once when it has never been scanned; starts the
  // idle thread. Throws what the first rescan throws (ConfigError).
  ServeBackend(std::shared_ptr<Catalogue> catalogue, ServeOptions options, ServeRuntime runtime = {});
  ~ServeBackend() override;
  ServeBackend(const ServeBackend&) = delete;
  ServeBackend& operator=(const ServeBackend&) = delete;

  bool routes_by_model() const override { return true; }
  // Every usable model of the catalogue by name; a loaded or loading one with
  // its gate's figures. ModelStatus::residency: "loaded", "loading" or
  // "available" (state Stopped).
  std::vector<ModelStatus> models() const override;
  AcquireResult acquire(const std::string& model, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::uint64_t min_generation = 0) override;

  // Unloads the model `name` names when it is loaded and idle.
  UnloadResult unload(const std::string& name) override;
  // Unloads every model and ends the idle thread; acquire() answers Stopped
  // from then on.
  void stop_all();

  // The names of the models loaded or loading, and how many loads began.
  std::vector<std::string> loaded() const;
  std::int64_t loads() const;

  struct Slot;

 private:
  std::shared_ptr<Slot> start_load(const CatalogueEntry& entry, std::int64_t footprint) REQUIRES(mu_);
  // Picks the least recently used idle slot and takes it out of the table.
  std::shared_ptr<Slot> take_idle_victim(const std::string& except) REQUIRES(mu_);
  void forget_failed() REQUIRES(mu_);
  void unload_slot(const std::shared_ptr<Slot>& slot, const std::string& cause);
  void idle_loop();
  std::int64_t footprint_of(const CatalogueEntry& entry) const;
  void log(const std::string& line) const;

  const std::shared_ptr<Catalogue> catalogue_;
  const ServeOptions options_;
  ServeRuntime runtime_;

  mutable Mutex mu_;
  CondVar changed_;  // a load ended, a model was unloaded, or stop_all()
  std::map<std::string, std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);  // by the entry's name
  std::map<std::string, std::size_t> queued_ GUARDED_BY(mu_);          // waiting for their model's load
  std::int64_t loads_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // Loads started or ended and unloads so far, and the last free-memory
  // reading with the count it was taken at.
  std::uint64_t memory_changes_ GUARDED_BY(mu_) = 0;
  std::optional<std::int64_t> free_reading_ GUARDED_BY(mu_);
  std::uint64_t free_reading_changes_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point free_reading_at_ GUARDED_BY(mu_);
  std::thread idle_thread_;
};

}  // namespace kelmarin
