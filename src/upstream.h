// What the front door routes through: the served models and, for each, the
// llama-server that answers for it now (its private loopback port and its
// per-run key), with requests held while that server boots or restarts.
//
// A Backend lists its models and hands out leases. A lease names the server
// to send one request to, and counts the request as in flight until the lease
// is dropped: a model with a request in flight is never unloaded. A lease is
// lost once its server is gone (it died, or a restart replaced it); the front
// door then ends the request with an error instead of waiting on a dead
// server.
//
// UpstreamGate is the one model's part every backend needs: its state, the
// wait for it to be ready, and the counts of requests in flight and waiting.
// Whoever runs the server (the model host, a test's stand-in) tells the gate
// when the server is loading, ready on a port, restarting or stopped.
//
// Threads: Backend implementations, UpstreamGate and leases are safe from any
// thread; acquire() blocks its caller until the model is ready, the deadline
// passes or the request is cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmarin {

enum class ModelState {
  Loading,     // the first boot runs
  Ready,       // a server answers
  Restarting,  // the server died or is being replaced; a new one is on its way
  Stopped,     // no server will come (serving ended, or every attempt failed)
};

// "loading", "ready", "restarting", "stopped": the words /v1/models, /health
// and `kelmarin ps` show.
std::string_view state_name(ModelState state);

// How often a wait looks whether its request was cancelled (the client left).
inline constexpr std::chrono::milliseconds CANCEL_CHECK{100};

// The server one request goes to.
struct UpstreamTarget {
  int port = 0;
  std::string key;              // its per-run API key; never printed
  std::uint64_t generation = 0; // counts the servers the model had: a restart's is higher
};

// What the front door shows of a model.
struct ModelStatus {
  std::string name;                     // the id clients send: its alias, else its file's name
  ModelState state = ModelState::Loading;
  std::optional<std::int64_t> context;  // the context the server booted with
  std::int64_t boots = 0;               // servers that came up, restarts included
  std::int64_t restarts = 0;            // of those, the ones that replaced a server
  std::optional<int> rung;              // the degradation ladder's rung in use (0: as planned)
  std::optional<double> free_vram_mib;  // the free GPU memory last measured
  std::size_t in_flight = 0;
  std::size_t waiting = 0;              // requests held until it is ready
  // Where models are loaded on demand: "loaded", "loading" or "available"
  // (not loaded; such a model does not count against /health). Nothing for
  // a model that is always served.
  std::optional<std::string> residency;
  // What the model takes once loaded, in bytes and without the planner's
  // reserve: measured by an earlier boot of it on this machine, or else
  // estimated. Nothing where the backend does not know.
  std::optional<std::int64_t> footprint_bytes;
  bool footprint_measured = false;
  // How long a loaded model has had no request in flight; nothing while one is.
  std::optional<std::chrono::milliseconds> idle;
  // Where models are loaded on demand, what the backend counted of this model
  // since it started (kept across its unloads); nothing elsewhere.
  struct Residency {
    std::int64_t loads = 0;
    std::int64_t unloads_idle = 0;  // after its time to live
    std::int64_t unloads_room = 0;  // to make room for another model
    std::int64_t unloads_user = 0;  // the user asked (Backend::unload)
    double load_seconds = 0;        // time its loads took, failed ones too
    double wait_seconds = 0;        // time its leased requests waited for it
    std::int64_t waits = 0;         // requests that waited (or not) and were leased
    std::size_t queue_length = 0;   // requests waiting now for it to be loaded or ready
  };
  std::optional<Residency> counted;
};

// What Backend::unload did.
enum class UnloadResult {
  Unloaded,     // it was idle and is unloaded now
  Draining,     // it has requests in flight: it takes no new ones, and is unloaded once they end
  NotLoaded,    // no such model is loaded or loading
  Unsupported,  // this backend does not load models on demand
};

class UpstreamLease {
 public:
  UpstreamLease() = default;
  ~UpstreamLease();
  UpstreamLease(UpstreamLease&& other) noexcept;
  UpstreamLease& operator=(UpstreamLease&& other) noexcept;
  UpstreamLease(const UpstreamLease&) = delete;
  UpstreamLease& operator=(const UpstreamLease&) = delete;

  const UpstreamTarget& target() const { return target_; }
  const std::string& model() const { return model_; }
  // True once the server it names is gone (see the note at the top).
  bool lost() const;
  // Ends the lease now (the destructor does the same).
  void release();

  struct Tie;  // the gate's side, shared with the lease

 private:
  friend class UpstreamGate;
  UpstreamLease(std::shared_ptr<Tie> tie, UpstreamTarget target, std::string model);
  std::shared_ptr<Tie> tie_;
  UpstreamTarget target_;
  std::string model_;
};

struct AcquireResult {
  enum class Kind {
    Leased,        // `lease` names a ready server
    TimedOut,      // not ready by the deadline; `state` says what it was doing
    Cancelled,     // `cancelled` said so
    Stopped,       // the model will not be served
    UnknownModel,  // no such model; `known` lists the names there are
  };
  Kind kind = Kind::TimedOut;
  std::optional<UpstreamLease> lease;
  ModelState state = ModelState::Loading;
  std::vector<std::string> known;
};

// The served models, as the front door sees them.
class Backend {
 public:
  virtual ~Backend() = default;

  // Every model, in the order they are listed.
  virtual std::vector<ModelStatus> models() const = 0;

  // Whether a request's "model" field picks its server. False: every request
  // goes to the one model, whatever it names (and the door does not read the
  // field).
  virtual bool routes_by_model() const { return false; }

  // Waits until the model `model` ("" when the door does not route by model)
  // is ready with a server of a generation at least `min_generation`, and
  // leases it; or until `deadline`, or until `cancelled()` (asked every
  // CANCEL_CHECK) says so. Never throws.
  virtual AcquireResult acquire(const std::string& model, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& cancelled, std::uint64_t min_generation = 0) = 0;

  // A request on `lease` could not connect to its server: the server may
  // have died without anyone noticing yet. The backend may look (the
  // process, its health) and restart it. Must not block for long.
  virtual void unreachable(const UpstreamLease& lease) { (void)lease; }

  // Unloads the model `model` names (the user asked: `kelmarin stop MODEL`,
  // the web UI). Never cuts a request in flight.
  virtual UnloadResult unload(const std::string& model) {
    (void)model;
    return UnloadResult::Unsupported;
  }
};

// One model's server, as its runner reports it, and the requests that wait for
// it or are in flight on it.
class UpstreamGate {
 public:
  explicit UpstreamGate(std::string name);
  ~UpstreamGate();
  UpstreamGate(const UpstreamGate&) = delete;
  UpstreamGate& operator=(const UpstreamGate&) = delete;

  // The first boot runs.
  void loading();
  // A server answers on `port` with `key`: a new generation, which wakes the
  // requests that wait. A boot after restarting() counts as a restart.
  void ready(int port, std::string key, std::optional<std::int64_t> context = std::nullopt);
  // The server died or is being replaced: leases on it are lost, and new
  // requests wait for the next one.
  void restarting();
  // No server will come: waiting requests are answered Stopped, as are new
  // ones; leases on the last server are lost.
  void stopped();

  // A lease on the ready server; see Backend::acquire().
  AcquireResult acquire(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled,
                        std::uint64_t min_generation = 0);

  // Its state, context, boots, restarts, and requests in flight and waiting
  // (the rest of ModelStatus is the runner's to fill in).
  ModelStatus status() const;

  // The generation of the server that answers now (0 before the first).
  std::uint64_t generation() const;

 private:
  std::shared_ptr<UpstreamLease::Tie> tie_;
};

}  // namespace kelmarin
