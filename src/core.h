// The Quindle engine: a closed loop that knows nothing of models or servers.
//
// Given a starting configuration, a launcher that tries one configuration at a
// time, an ordered ladder of degradation axes and, optionally, a store of
// configurations that booted before, run() tries the remembered configuration
// once, then the given one and, after each failure, the next configuration down
// the ladder, until one boots, the ladder reaches its floor, an attempt says that
// no configuration can help (Attempt::stop), or max_tries planned
// attempts have failed. Every attempt leaves one trail entry.
//
// The engine is generic over the configuration type and the launch handle type.
// REQUIRES: Config converts to and from Json (nlohmann's to_json / from_json),
// because it is recorded in the trail, an ordered map of JSON values.
//
// Errors: a failure thrown by the launcher, an axis or the store leaves run()
// unchanged; the trail built so far is lost. When the store fails right after a
// boot, the launcher is first asked to abandon the booted handle.
// Threads: run() runs wholly on its caller's thread and shares nothing.
#pragma once

#include "util/json.h"

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelmarin {

// ---- sensor readings -------------------------------------------------------

inline constexpr std::array<std::string_view, 3> SOURCES = {"measured", "estimated", "none"};

// One sensor reading. The constructor throws std::invalid_argument when `source`
// is not one of SOURCES.
struct Measurement {
  Measurement(std::string name, double value, std::string unit, std::string source);

  std::string name;
  double value;
  std::string unit;
  std::string source;
};

// The sensor contract. read() never throws for a failed sensing; it reports the
// neutral value with source "none" or as its implementer documents.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::string name() const = 0;
  virtual Measurement read() = 0;
};

// ---- records ---------------------------------------------------------------

// Launcher-specific facts of one attempt, in their own order.
using Detail = Json;

template <class Handle>
struct Attempt {
  bool ok = false;
  std::string reason;
  std::optional<Handle> handle;  // read only when ok
  Detail detail = Detail::object();
  // Set by a launcher that knows no other configuration can boot (a fault that
  // does not depend on the configuration): the planned phase ends here, and
  // the trail says why.
  std::optional<std::string> stop;
};

// One entry per launch: "phase", "attempt", "config", "result", then the
// attempt's detail keys in their order.
using TrailEntry = Json;
using Trail = std::vector<TrailEntry>;

template <class Config>
struct StoreEntry {
  std::int64_t id = 0;
  Config config;
  std::int64_t hits = 0;
};

enum class CacheOutcome { Off, Bypassed, Miss, Hit, Stale };

// "off", "bypassed", "miss", "hit", "stale".
std::string_view to_string(CacheOutcome outcome);

template <class Config, class Handle>
struct Outcome {
  bool ok = false;
  Config config;
  std::optional<Handle> handle;
  Trail trail;
  CacheOutcome cache = CacheOutcome::Off;
  std::int64_t cache_hits = 0;
};

// ---- contracts ---------------------------------------------------------------

// One degradation lever. degrade() never changes its argument.
template <class Config>
class Axis {
 public:
  virtual ~Axis() = default;
  virtual std::string name() const = 0;
  // The next configuration down this axis, or nothing when the axis has nothing
  // left to give up for `config`.
  virtual std::optional<Config> degrade(const Config& config) const = 0;
  // A short text of the change from `old_config` to `new_config`, for the trail.
  virtual std::string describe(const Config& old_config, const Config& new_config) const = 0;
  // The cost of `config` along this axis in plain words, or "".
  virtual std::string lossiness(const Config& config) const = 0;
};

template <class Config>
using AxisPtr = std::shared_ptr<const Axis<Config>>;

template <class Config, class Handle>
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Tries one configuration; blocks until the attempt is decided.
  virtual Attempt<Handle> launch(const Config& config) = 0;
  // Releases the handle of an attempt that booted but cannot be handed on,
  // because the store failed right after the boot. Must not throw.
  virtual void abandon(Handle& handle) noexcept { (void)handle; }
};

// Append-only persistence of configurations that booted.
template <class Config>
class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<StoreEntry<Config>> lookup() = 0;
  virtual void hit(std::int64_t entry_id) = 0;
  virtual void supersede(std::int64_t entry_id) = 0;
  virtual void persist(const Config& config, const Trail& trail) = 0;
};

// ---- the loop ----------------------------------------------------------------

// Asks the axes in order and stops at the first that degrades `config`. Returns
// (new configuration, that axis), or (nothing, nullptr) at the floor.
template <class Config>
std::pair<std::optional<Config>, AxisPtr<Config>> next_degraded(
    const std::vector<AxisPtr<Config>>& axes, const Config& config) {
  for (const auto& axis : axes) {
    if (auto next = axis->degrade(config)) return {std::move(next), axis};
  }
  return {std::nullopt, nullptr};
}

namespace detail {
inline const std::array<std::string_view, 4> kFixedTrailKeys = {"phase", "attempt", "config", "result"};
}

// Builds a trail entry: the four fixed keys first, then the detail's keys in
// their order; a detail key equal to a fixed key replaces its value in place.
template <class Config>
TrailEntry make_trail_entry(std::string_view phase, std::int64_t attempt, const Config& config,
                            const std::string& result, const Detail& detail) {
  TrailEntry entry = TrailEntry::object();
  entry["phase"] = phase;
  entry["attempt"] = attempt;
  entry["config"] = config;
  entry["result"] = result;
  if (detail.is_object()) {
    for (const auto& [key, value] : detail.items()) entry[key] = value;
  }
  return entry;
}

template <class Config, class Handle>
class Quindle {
 public:
  Quindle(std::vector<std::shared_ptr<Probe>> probes, std::vector<AxisPtr<Config>> axes,
          std::shared_ptr<Launcher<Config, Handle>> launcher,
          std::shared_ptr<Store<Config>> store = nullptr, int max_tries = 10)
      : probes_(std::move(probes)),
        axes_(std::move(axes)),
        launcher_(std::move(launcher)),
        store_(std::move(store)),
        max_tries_(max_tries) {}

  // Called with each trail entry as soon as it is complete (its result text
  // final), on run()'s thread, so a front end can show an attempt the moment
  // it ends rather than after the whole launch.
  void on_entry(std::function<void(const TrailEntry&)> callback) { on_entry_ = std::move(callback); }

  const std::vector<std::shared_ptr<Probe>>& probes() const { return probes_; }
  const std::vector<AxisPtr<Config>>& axes() const { return axes_; }
  int max_tries() const { return max_tries_; }

  Outcome<Config, Handle> run(const Config& config, bool use_cache = true) {
    Outcome<Config, Handle> out;
    out.cache = !store_ ? CacheOutcome::Off : use_cache ? CacheOutcome::Miss : CacheOutcome::Bypassed;

    if (store_ && use_cache) {
      if (auto entry = store_->lookup()) {
        Attempt<Handle> attempt = launcher_->launch(entry->config);
        out.trail.push_back(make_trail_entry("cache", 0, entry->config, attempt.reason, attempt.detail));
        tell(out.trail.back());
        if (attempt.ok) {
          keep_or_abandon(attempt, [&] { store_->hit(entry->id); });
          out.ok = true;
          out.config = entry->config;
          out.handle = std::move(attempt.handle);
          out.cache = CacheOutcome::Hit;
          out.cache_hits = entry->hits + 1;
          return out;
        }
        store_->supersede(entry->id);
        out.cache = CacheOutcome::Stale;
      }
    }

    Config current = config;
    for (int n = 0; n < max_tries_; ++n) {
      Attempt<Handle> attempt = launcher_->launch(current);
      out.trail.push_back(make_trail_entry("plan", n, current, attempt.reason, attempt.detail));
      if (attempt.ok) {
        tell(out.trail.back());
        if (store_) keep_or_abandon(attempt, [&] { store_->persist(current, out.trail); });
        out.ok = true;
        out.config = std::move(current);
        out.handle = std::move(attempt.handle);
        return out;
      }
      auto& result = out.trail.back()["result"];
      if (attempt.stop) {
        result = result.template get<std::string>() + "; stopped: " + *attempt.stop;
        tell(out.trail.back());
        out.config = std::move(current);
        return out;
      }
      auto [next, axis] = next_degraded(axes_, current);
      if (!next) {
        result = result.template get<std::string>() + "; backoff: floor reached";
        tell(out.trail.back());
        out.config = std::move(current);
        return out;
      }
      result = result.template get<std::string>() + "; backoff: " + axis->describe(current, *next);
      tell(out.trail.back());
      current = std::move(*next);
    }
    out.config = std::move(current);
    return out;
  }

 private:
  void tell(const TrailEntry& entry) {
    if (on_entry_) on_entry_(entry);
  }

  // Runs the store operation that follows a boot. When it throws, the booted
  // handle would be lost with the trail, so the launcher releases it (a server
  // left running would hold the GPU memory) before the failure goes on.
  template <class StoreOp>
  void keep_or_abandon(Attempt<Handle>& attempt, StoreOp op) {
    try {
      op();
    } catch (...) {
      if (attempt.handle) launcher_->abandon(*attempt.handle);
      throw;
    }
  }

  const std::vector<std::shared_ptr<Probe>> probes_;  // kept, never read by run()
  const std::vector<AxisPtr<Config>> axes_;           // the ladder, first given up first
  const std::shared_ptr<Launcher<Config, Handle>> launcher_;
  const std::shared_ptr<Store<Config>> store_;
  std::function<void(const TrailEntry&)> on_entry_;
  const int max_tries_;
};

}  // namespace kelmarin
