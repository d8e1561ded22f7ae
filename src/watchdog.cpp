#include "watchdog.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "ladder.h"
#include "server_log.h"
#include "util/mutex.h"
#include "util/process.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace kelmarin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view KIND_INFO = "info";
constexpr std::string_view KIND_SOFT_ALERT = "soft-alert";
constexpr std::string_view KIND_CRITICAL = "critical";
constexpr std::string_view KIND_DEAD = "dead";
constexpr std::string_view KIND_RECOVERED = "recovered";
constexpr std::string_view KIND_WARNING = "warning";

// U+2014, the long dash of the messages.
constexpr std::string_view EM_DASH = "\xE2\x80\x94";

std::string vram_disabled_message() {
  return "VRAM watch disabled: free VRAM is estimated on this vendor (honest) " + std::string(EM_DASH) +
         " watching process + /health only.";
}

std::string floor_reached_message() {
  return "back-off floor reached " + std::string(EM_DASH) + " nothing left to degrade; not restarting.";
}

// A duration already rounded to one decimal, with its ".0" kept ("12.0").
std::string tenths(double seconds) {
  return format_real(round_to(seconds, 1));
}

// The trail's results as a list literal: ['OOM; backoff: ...', 'BOOTED'].
std::string result_list(const std::vector<ServerTrailEntry>& trail) {
  std::vector<std::string> quoted;
  for (const auto& entry : trail) quoted.push_back(quote_literal(entry.result));
  return "[" + kelmarin::join(quoted, ", ") + "]";
}

// Asks the server (with whatever it started) to end and kills it when it has
// not ended within the grace or when asking failed. Nothing here fails the
// restart: a server that cannot be stopped is still replaced. It returns once
// the tree is gone, so the relaunch can bind the port the server held.
void stop_server(Process& proc, std::chrono::milliseconds grace) { proc.stop(grace); }

// The size of a file now, 0 when it cannot be told.
std::uintmax_t size_now(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// A store failure's message without the path it starts with: the warning
// names the database already.
std::string store_error(const std::exception& e, const fs::path& db) {
  std::string what = e.what();
  const std::string prefix = "configuration database " + db.string() + ": ";
  if (what.starts_with(prefix)) what.erase(0, prefix.size());
  return what;
}

}  // namespace

std::optional<fs::path> booted_server_log(const std::vector<ServerTrailEntry>& trail) {
  for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
    if (it->server_log) return fs::path(*it->server_log);
  }
  return std::nullopt;
}

Json to_json(const WatchdogEvent& event) {
  Json out = Json::object();
  out["t"] = event.t;
  out["kind"] = event.kind;
  out["msg"] = event.msg;
  return out;
}

std::int64_t nvidia_free_mib() {
  // The GPU with the least free memory is the one whose floor is crossed first.
  return nvidia_least_free_mib(std::chrono::duration_cast<std::chrono::milliseconds>(FREE_VRAM_QUERY_TIMEOUT))
      .value_or(-1);
}

WatchdogRuntime WatchdogRuntime::real() {
  return complete({});
}

WatchdogRuntime WatchdogRuntime::complete(WatchdogRuntime rt) {
  rt.clocks = Clocks::complete(std::move(rt.clocks));
  if (!rt.health_probe) {
    rt.health_probe = [](PortFn port_fn) -> std::unique_ptr<Probe> {
      return std::make_unique<HealthProbe>(std::move(port_fn));
    };
  }
  if (!rt.vram_probe) rt.vram_probe = std::make_shared<VramProbe>();
  if (!rt.free_mib) rt.free_mib = nvidia_free_mib;
  if (!rt.relaunch) {
    rt.relaunch = [](const fs::path& server_bin, const fs::path& model, const FlagList& flags,
                     const ModelMeta& meta, int port) {
      // No boot time-out given: launch_with_recovery scales it to the model.
      return launch_with_recovery(server_bin, model, flags, meta, port, RELAUNCH_MAX_TRIES);
    };
  }
  if (rt.db.empty()) rt.db = DB_PATH();
  return rt;
}

// A relaunch left to the default keeps the user's flags on every attempt.
WatchdogRuntime with_user_flags(WatchdogRuntime rt, const UserFlags& user) {
  // Behind the front door there is always the server's private key to keep.
  if (rt.relaunch || user.changes_nothing()) return rt;
  rt.relaunch = [user](const fs::path& server_bin, const fs::path& model, const FlagList& flags,
                       const ModelMeta& meta, int port) {
    return launch_with_recovery(server_bin, model, flags, meta, port, RELAUNCH_MAX_TRIES, std::nullopt, user);
  };
  return rt;
}

// Everything the thread touches. The thread holds a reference of its own, so
// an owner that gives up on the thread leaves it nothing dangling.
struct Watchdog::State {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The part of a server's log written while it is watched.
  struct WatchedLog {
    fs::path path;
    std::uintmax_t from = 0;
  };

  State(fs::path server_bin_in, fs::path model_path_in, ModelMeta meta_in, const GpuInfo& gpu,
        ServerProcess proc_in, FlagList flags_in, int port_in, WatchdogOptions o)
      : server_bin(std::move(server_bin_in)),
        model_path(std::move(model_path_in)),
        meta(std::move(meta_in)),
        vram_armed(gpu.vendor == "NVIDIA" && gpu.source == "measured"),
        interval(o.interval),
        restart_stop_grace(o.restart_stop_grace),
        on_event(std::move(o.on_event)),
        on_vram_sample(std::move(o.on_vram_sample)),
        store_key(std::move(o.store_key)),
        rt(WatchdogRuntime::complete(with_user_flags(std::move(o.runtime), o.user))),
        proc(std::move(proc_in)),
        flags(std::move(flags_in)),
        port(port_in),
        floor_mb(o.floor_mb),
        vram(o.floor_mb, o.horizon),
        policy(meta, o.user, o.same_config_window) {
    if (o.server_log) server_log = watch_log(*o.server_log);
    // The probe asks for the port at every read, so it follows the server
    // across restarts.
    health_probe = rt.health_probe([this] { return current_port(); });
  }

  // ---- fixed at construction ----
  const fs::path server_bin;
  const fs::path model_path;
  const ModelMeta meta;
  const bool vram_armed;
  const Seconds interval;
  const std::chrono::milliseconds restart_stop_grace;
  const WatchdogCallback on_event;
  const std::function<void(std::int64_t)> on_vram_sample;
  const std::optional<StoreKey> store_key;
  const WatchdogRuntime rt;
  std::unique_ptr<Probe> health_probe;

  // ---- shared with the owners ----
  mutable Mutex mu;
  CondVar cv;  // the stop signal and the end of the thread
  ServerProcess proc GUARDED_BY(mu);
  FlagList flags GUARDED_BY(mu);
  int port GUARDED_BY(mu);
  std::optional<std::int64_t> floor_mb GUARDED_BY(mu);  // the monitor's, for readers
  std::vector<WatchdogEvent> events GUARDED_BY(mu);
  bool stop_signal GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false; // the thread's body has returned
  bool ended_dead GUARDED_BY(mu) = false; // a "dead" event was emitted
  std::optional<std::string> failure GUARDED_BY(mu);

  // ---- touched by the cycles only (one thread at a time) ----
  std::optional<WatchedLog> server_log;  // the current server's, replaced with it
  int health_failures = 0;
  VramMonitor vram;
  RestartPolicy policy;

  // From here on: what the server wrote before (its boot banner) is not ours
  // to judge.
  static WatchedLog watch_log(const fs::path& path) { return WatchedLog{path, size_now(path)}; }

  int current_port() const {
    MutexLock lock(&mu);
    return port;
  }

  bool stopped() const {
    MutexLock lock(&mu);
    return stop_signal;
  }

  void set_stop() {
    {
      MutexLock lock(&mu);
      stop_signal = true;
    }
    cv.notify_all();
  }

  // Waits one interval on the stop signal. False when it is set, before or
  // during the wait.
  bool wait_interval() {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    MutexLock lock(&mu);
    while (!stop_signal && cv.wait_until(mu, deadline)) {
    }
    return !stop_signal;
  }

  void emit(std::string_view kind, const std::string& msg) {
    WatchdogEvent event{round_to(rt.clocks.wall(), 2), std::string(kind), msg};
    {
      MutexLock lock(&mu);
      events.push_back(event);
      if (kind == KIND_DEAD) ended_dead = true;
    }
    if (on_event) on_event(event.kind, event.msg);
  }

  // A read of 1.0 is healthy; any other value, or a probe that throws, is not.
  bool health_ok() {
    try {
      return health_probe->read().value == 1.0;
    } catch (...) {
      return false;
    }
  }

  // Free MiB of a measured reading, cut to a whole number; nothing for an
  // estimated, absent, unusable or failed reading.
  std::optional<std::int64_t> vram_sample() {
    try {
      const Measurement m = rt.vram_probe->read();
      if (m.source != "measured" || !std::isfinite(m.value)) return std::nullopt;
      return static_cast<std::int64_t>(m.value);
    } catch (...) {
      return std::nullopt;
    }
  }

  void check() {
    if (stopped()) return;

    ServerProcess current;
    {
      MutexLock lock(&mu);
      current = proc;
    }
    if (const auto code = current->poll()) {
      critical("server process died (exit " + std::to_string(*code) + ")", false);
      return;
    }

    const bool healthy_now = health_ok();
    // The probe may take seconds; an owner that stopped us meanwhile may be
    // stopping the server itself, and must not be told of events any more.
    if (stopped()) return;
    if (healthy_now) {
      health_failures = 0;
    } else if (++health_failures >= HEALTH_FAILURES_TO_RESTART) {
      critical("/health lost " + std::to_string(HEALTH_FAILURES_TO_RESTART) + " consecutive probes", false);
      return;
    }

    if (!vram_armed) return;
    const auto free = vram_sample();
    if (stopped() || !free) return;
    if (on_vram_sample) on_vram_sample(*free);
    const VramVerdict verdict = vram.sample(rt.clocks.steady(), *free);
    if (verdict.calibrated) {
      {
        MutexLock lock(&mu);
        floor_mb = verdict.floor_mib;
      }
      emit(KIND_INFO, calibrated_message(verdict));
    }
    switch (verdict.action) {
      case VramVerdict::Action::RestartDue:
        critical(floor_crossed_message(verdict), true);
        break;
      case VramVerdict::Action::SoftAlert:
        emit(KIND_SOFT_ALERT, soft_alert_message(verdict));
        break;
      case VramVerdict::Action::BelowFloor:
      case VramVerdict::Action::None:
        break;
    }
  }

  // What the stopped server wrote while watched shows out-of-memory trouble.
  bool log_says_oom(const std::optional<WatchedLog>& log) const {
    return log && looks_like_oom(server_log_tail(log->path, log->from));
  }

  // The controlled restart. `floor_crossed`: the trigger itself is memory
  // trouble.
  void critical(const std::string& reason, bool floor_crossed) {
    if (stopped()) return;
    const TimePoint started = rt.clocks.steady();
    const std::int64_t vram_now = vram_armed ? rt.free_mib() : -1;
    emit(KIND_CRITICAL,
         reason + " " + std::string(EM_DASH) +
             " controlled restart (the generation in flight is LOST; that is the honest cost). "
             "VRAM now: " +
             std::to_string(vram_now) + " MiB");

    ServerProcess old_proc;
    FlagList old_flags;
    int old_port = 0;
    {
      MutexLock lock(&mu);
      old_proc = proc;
      old_flags = flags;
      old_port = port;
    }
    stop_server(*old_proc, restart_stop_grace);
    if (stopped()) return;

    // Read after the stop: a dying server's last lines are the telling ones.
    const RestartChoice choice =
        policy.choose(old_flags, floor_crossed || log_says_oom(server_log), started);
    if (choice.from == RestartChoice::From::Floor) {
      emit(KIND_DEAD, floor_reached_message());
      persist_event(reason, vram_now, std::nullopt, std::nullopt, false);
      set_stop();
      return;
    }
    std::string change = choice.change;

    RecoveryResult relaunched = rt.relaunch(server_bin, model_path, choice.flags, meta, old_port);
    const double duration = round_to(Seconds(rt.clocks.steady() - started).count(), 1);

    if (stopped()) {
      if (relaunched.proc) {
        try {
          relaunched.proc->terminate();
        } catch (...) {
        }
      }
      return;
    }

    if (!relaunched.proc || !relaunched.port) {
      // A booted process without a port cannot be watched: stop it rather than
      // leave it running unseen.
      if (relaunched.proc) stop_server(*relaunched.proc, restart_stop_grace);
      emit(KIND_DEAD, "could not recover after " + tenths(duration) +
                          "s (trail: " + result_list(relaunched.trail) + ")");
      persist_event(reason, vram_now, std::nullopt, duration, false);
      set_stop();
      return;
    }

    // The same configuration may still have failed to boot and been stepped
    // down by the relaunch itself: that is a step down like any other.
    const bool stepped_down = relaunched.flags != old_flags;
    if (stepped_down && change.empty()) change = policy.step_down_words(old_flags);

    {
      MutexLock lock(&mu);
      proc = relaunched.proc;
      flags = relaunched.flags;
      port = *relaunched.port;
    }
    const auto new_log = booted_server_log(relaunched.trail);
    server_log = new_log ? std::optional<WatchedLog>(watch_log(*new_log)) : std::nullopt;
    vram.restart();
    health_failures = 0;
    const std::string where = " on port " + std::to_string(*relaunched.port) + " " + std::string(EM_DASH) +
                              " flags: " + kelmarin::join(relaunched.flags, " ");
    if (stepped_down) {
      emit(KIND_RECOVERED, "server back in " + tenths(duration) + "s at degraded config (" + change + ")" + where);
    } else {
      emit(KIND_RECOVERED,
           "server back in " + tenths(duration) + "s at the same config (no sign of memory trouble)" + where);
    }
    persist_event(reason, vram_now, relaunched.flags, duration, stepped_down);
  }

  // Records the restart, and the configuration reached when it is a new one.
  // The store never ends the watching: a failure is told as a warning.
  void persist_event(const std::string& reason, std::int64_t vram_now, const std::optional<FlagList>& reached,
                     std::optional<double> duration, bool new_config) {
    if (!store_key) return;
    Json detail = Json::object();
    detail["reason"] = reason;
    detail["vram_mib_at_trigger"] = vram_now;
    detail["recovered_flags"] = reached ? Json(*reached) : Json(nullptr);
    detail["recovery_s"] = duration ? Json(*duration) : Json(nullptr);
    try {
      const ConfigStore store = ConfigStore::open(rt.db);
      store.record_event(*store_key, std::string(RESTART_EVENT_KIND), detail);
      if (!reached || !new_config) return;
      const std::vector<Json> trail = {Json{{"phase", "watchdog"}, {"result", "survived: " + reason}}};
      store.record_success(*store_key, {*reached, trail, std::string(RESTART_SERVER_VERSION), meta.name.value_or(""),
                                        stored_model_path(model_path)});
    } catch (const std::exception& e) {
      emit(KIND_WARNING, "could not record the restart in " + rt.db.string() + ": " + store_error(e, rt.db) +
                             " " + std::string(EM_DASH) + " watching goes on");
    } catch (...) {
      emit(KIND_WARNING, "could not record the restart in " + rt.db.string() + ": unknown failure " +
                             std::string(EM_DASH) + " watching goes on");
    }
  }

  void run() {
    try {
      if (!vram_armed) emit(KIND_INFO, vram_disabled_message());
      while (wait_interval()) check();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown failure");
    }
  }

  void fail(std::string what) {
    {
      MutexLock lock(&mu);
      failure = std::move(what);
      stop_signal = true;
    }
    cv.notify_all();
  }

  void mark_finished() {
    {
      MutexLock lock(&mu);
      finished = true;
    }
    cv.notify_all();
  }
};

Watchdog::Watchdog(fs::path server_bin, fs::path model_path, ModelMeta meta, const GpuInfo& gpu,
                   ServerProcess proc, FlagList flags, int port, WatchdogOptions options) {
  if (!proc) throw std::invalid_argument("Watchdog needs a running server process");
  state_ = std::make_shared<State>(std::move(server_bin), std::move(model_path), std::move(meta), gpu,
                                   std::move(proc), std::move(flags), port, std::move(options));
}

Watchdog::~Watchdog() {
  stop();
  if (!thread_.joinable()) return;
  if (!gave_up_ && join(DESTROY_JOIN_GRACE)) return;
  // Still inside a cycle or a relaunch: it holds its own reference to the
  // state and ends at its next stop point.
  thread_.detach();
}

void Watchdog::start() {
  if (started_) throw std::logic_error("a watchdog is started once");
  started_ = true;
  thread_ = std::thread([state = state_] {
    set_current_thread_name("watchdog");
    state->run();
    state->mark_finished();
  });
}

void Watchdog::stop() {
  state_->set_stop();
}

bool Watchdog::join(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  bool ended = false;
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(&state_->mu);
    while (!state_->finished && state_->cv.wait_until(state_->mu, deadline)) {
    }
    ended = state_->finished;
  }
  if (!ended) {
    gave_up_ = true;
    return false;
  }
  // The body has returned; what is left of the thread ends at once.
  thread_.join();
  return true;
}

bool Watchdog::stopped() const {
  return state_->stopped();
}

ServerProcess Watchdog::proc() const {
  MutexLock lock(&state_->mu);
  return state_->proc;
}

FlagList Watchdog::flags() const {
  MutexLock lock(&state_->mu);
  return state_->flags;
}

int Watchdog::port() const {
  return state_->current_port();
}

bool Watchdog::vram_armed() const {
  return state_->vram_armed;
}

std::optional<std::int64_t> Watchdog::floor_mb() const {
  MutexLock lock(&state_->mu);
  return state_->floor_mb;
}

std::vector<WatchdogEvent> Watchdog::events() const {
  MutexLock lock(&state_->mu);
  return state_->events;
}

std::optional<std::string> Watchdog::failure() const {
  MutexLock lock(&state_->mu);
  return state_->failure;
}

bool Watchdog::dead() const {
  MutexLock lock(&state_->mu);
  return state_->ended_dead;
}

void Watchdog::check() {
  state_->check();
}

void Watchdog::run() {
  state_->run();
}

}  // namespace kelmarin
