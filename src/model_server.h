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
// when the plan offloads, else in RAM; of the plan the model gets with the
// GPU's free memory and what the loaded models hold, so that it is not
// planned down to squeeze in beside them) plus the planner's reserve is compared
// with the free memory measured at that moment (ServeRuntime::free_bytes:
// the GPU detection the planner uses, RAM on a machine without a GPU). When
// it does not fit, the least recently used idle models are unloaded, one at a
// time with the memory measured again after each, until it fits. Idle means
// ready, with no request in flight, none waiting and none on its way to the
// gate, and not pinned. When nothing idle is left to unload, the request
// waits (looking again every CANCEL_CHECK, and at once when a model is
// unloaded or a load ends) until its deadline. A model with nothing else
// loaded is loaded whatever the reading says: it then has the machine to
// itself, and its launch's ladder fits it down.
//
// No thrashing: a busy model (requests in flight or waiting on it) is not
// swapped away while its requests are served. Once a model has waited for
// room for ServeOptions::fairness, the least recently used busy model (not
// pinned) drains: it takes no new requests (they queue for its reload after
// it) and is unloaded as soon as its requests in flight have ended. One model
// drains at a time, and room goes to the models in the order they began to
// wait for it: one that waited longer loads first. No request is ever cut: a
// model with a request in flight is never unloaded.
//
// Alone: a model whose footprint plus the reserve exceeds what would be free
// with every other model unloaded (the free reading plus the footprints of
// the loaded ones) is loaded only with nothing beside it: the others are
// unloaded first (the idle ones at once, the busy ones as above), and no
// other model loads while it is loaded.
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
// Idle unload: a thread of its own looks every idle_check (every CANCEL_CHECK
// while a model drains) and unloads a ready model idle for longer than its
// ttl (models.toml, else default_ttl; zero: never; a pinned model: never),
// and a drained one. A model's idle time runs from the last request leased
// on it, and from the last look that saw one in flight, so a long request
// does not count as idle time.
//
// unload(): an idle model is unloaded at once (Unloaded); a busy or loading
// one drains (Draining); NotLoaded otherwise.
//
// The watchdogs of the hosts agree with what is loaded: they share one VRAM
// floor (given in ServeOptions::serving, else serve_floor_mib of the
// reserve), and a host's free-VRAM samples count back the footprints of the
// other models while they load and for load_settle after: memory that fell by
// what the backend itself admitted is no trouble of that host's. A fall
// beyond it still is.
//
// models() gives every usable model its footprint (footprint_bytes /
// footprint_measured, worked out once per model and again after each of its
// loads), a loaded model's idle time, and the counts of ModelStatus::counted.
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
// How long a model waits for room while the models it would replace are busy
// before the least recently used of them drains.
inline constexpr std::chrono::seconds SERVE_FAIRNESS{30};
// How long after a load ends the other hosts still count its footprint back:
// the new server's memory settles for a while after it answers.
inline constexpr std::chrono::seconds LOAD_SETTLE{10};

// The one VRAM floor of the watchdogs of a backend with `reserve_bytes` of
// reserve: FLOOR_SHARE_PERCENT of the reserve, within [FLOOR_MIN_MIB,
// FLOOR_MAX_MIB].
std::int64_t serve_floor_mib(std::int64_t reserve_bytes);

// What a model takes once loaded, without the reserve.
struct ModelFootprint {
  // Implicit, so a footprint known only as bytes (a test's) reads as one.
  ModelFootprint(std::int64_t b = 0, bool m = false) : bytes(b), measured(m) {}  // NOLINT
  std::int64_t bytes = 0;
  bool measured = false;  // corrected by a measured boot on this machine
};

// What the backend needs of the outside world; tests replace it.
struct ServeRuntime {
  // Free memory now, in bytes: the GPU's as detect() measures it when the
  // planner offloads, else the available RAM. Empty: that reading.
  std::function<std::int64_t()> free_bytes;
  // What `entry` takes once loaded with `ctx` and the user's `flags`, in
  // bytes, without the reserve. Empty: the footprint described at the top.
  std::function<ModelFootprint(const CatalogueEntry& entry, std::int64_t ctx, const UserFlags& user)> footprint_bytes;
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
  std::chrono::milliseconds fairness = SERVE_FAIRNESS;
  std::chrono::milliseconds load_settle = LOAD_SETTLE;
  bool no_cache = false;
  // The watchdog and the stop's grace periods of every host. Its floor_mb
  // and vram_probe are the shared ones' (see the top); empty: the defaults.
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

  // Unloads the model `name` names: at once when idle, once its requests
  // end when busy (see the top).
  UnloadResult unload(const std::string& name) override;
  // Unloads every model and ends the idle thread; acquire() answers Stopped
  // from then on.
  void stop_all();

  // The names of the models loaded or loading, and how many loads began.
  std::vector<std::string> loaded() const;
  std::int64_t loads() const;

  struct Slot;
  class Admitted;

 private:
  // What the backend counted of one model (ModelStatus::Residency without the
  // queue's length).
  using Counts = ModelStatus::Residency;

  std::shared_ptr<Slot> start_load(const CatalogueEntry& entry, const ModelFootprint& footprint, bool alone)
      REQUIRES(mu_);
  // Picks the least recently used idle slot and takes it out of the table.
  std::shared_ptr<Slot> take_idle_victim(const std::string& except) REQUIRES(mu_);
  // Marks the least recently used busy slot other than `except` (not pinned,
  // booted) as draining for room; false when there is none.
  bool drain_busy_victim(const std::string& except) REQUIRES(mu_);
  // Takes the draining slots that have nothing in flight out of the table.
  std::vector<std::shared_ptr<Slot>> take_drained() REQUIRES(mu_);
  void forget_failed() REQUIRES(mu_);
  // `cause`: "idle", "room" or "user"; `why` what the log line says.
  void unload_slot(const std::shared_ptr<Slot>& slot, const std::string& cause, const std::string& why);
  void idle_loop();
  // The footprint, or nothing when it cannot be worked out.
  std::optional<ModelFootprint> footprint_reading(const CatalogueEntry& entry) const;
  ModelFootprint footprint_of(const CatalogueEntry& entry) const;
  // What the models loaded or loading hold, by their footprints.
  std::int64_t held_bytes() const EXCLUDES(mu_);
  void log(const std::string& line) const;

  const std::shared_ptr<Catalogue> catalogue_;
  const ServeOptions options_;
  ServeRuntime runtime_;

  mutable Mutex mu_;
  CondVar changed_;  // a load ended, a model was unloaded, or stop_all()
  std::map<std::string, std::shared_ptr<Slot>> slots_ GUARDED_BY(mu_);  // by the entry's name
  std::map<std::string, std::size_t> queued_ GUARDED_BY(mu_);          // waiting for their model's load
  std::int64_t loads_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Counts> counts_ GUARDED_BY(mu_);  // by the entry's name
  // Since when each model has waited for room, while it does.
  std::map<std::string, std::chrono::steady_clock::time_point> room_wanted_since_ GUARDED_BY(mu_);
  // models()'s footprints by the entry's name; a load of the model drops its one.
  mutable std::map<std::string, std::optional<ModelFootprint>> footprints_ GUARDED_BY(mu_);
  // The loads the hosts' VRAM samples count back; has its own lock, as the
  // watchdogs' threads read it.
  std::shared_ptr<Admitted> admitted_;
  std::uint64_t next_slot_id_ GUARDED_BY(mu_) = 0;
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
