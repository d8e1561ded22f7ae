// The serving watchdog: guards one llama-server that has booted, while it
// serves.
//
// Every interval a thread of its own checks that the server process is alive,
// that its /health answers and, where free VRAM is really measured (an NVIDIA
// GPU whose detection says "measured"), how much VRAM is left. It escalates in
// the order that keeps the most:
//   1. a "soft-alert" event when the VRAM trend over the last samples reaches
//      the floor within the horizon (an event only, no action);
//   2. a controlled restart when the process died, /health failed three probes
//      in a row, or two measured samples in a row were under the floor: stop
//      the server and relaunch it with launch_with_recovery, the first attempt
//      on the same port. Only a memory cause costs a rung of the ladder: the
//      floor was crossed, the server's log (what it wrote while watched) shows
//      an out-of-memory line, or the same configuration was already restarted
//      within the same-config window. Then the relaunch starts one step down
//      (backoff); otherwise it starts from the same configuration, which the
//      relaunch may still have to step down from when it no longer boots;
//   3. a "watchdog-restart" event row in the store for every restart and, when
//      the configuration reached differs from the one before, a new active row
//      with it, so the next launch for the same key starts there.
// The generation in flight is lost by a restart; a running llama-server cannot
// shrink its KV cache, so this is the only action there is at run time.
//
// Events: every event is a WatchdogEvent kept in events() for the watchdog's
// life and told to on_event(kind, message), on the watchdog's thread, after it
// was added. Kinds: "info", "soft-alert", "critical", "dead", "recovered",
// "warning". After "dead" the watchdog sets its own stop signal, dead() turns
// true and its thread ends.
//
// Errors: sensing never fails here. A failed health probe counts toward the
// three; a failed, throwing or estimated VRAM reading drops that cycle's sample
// and changes no count; the free-VRAM query of the critical message falls back
// to -1; failures to terminate or kill a server are ignored. The store never
// ends the watching: a restart that cannot be recorded (database locked past
// its busy time-out, disk full, read-only or unopenable file) gives a
// "warning" event and the watching goes on; the restart stands. A failure
// thrown inside a restart or by on_event (the server program cannot be
// started, a flag value is not a number, the callback throws) ends
// the watchdog's thread without an event: it is caught at the top of the
// thread, kept in failure(), and the stop signal is set so owners see
// stopped(). The server is left as the failure found it: stopped, or
// relaunched but no longer watched (it is then not in proc()). check() called
// directly lets such failures through to its caller.
//
// Stopping: stop() takes effect at the next wait between cycles, at once. A
// cycle that finds the signal set after its probes acts on nothing. Inside a
// restart it takes effect at two points only: after the old server is stopped
// (nothing is relaunched or recorded) and after the relaunch returns (the new
// server is terminated at once, without waiting; no event, no record, and
// proc(), flags() and port() keep their old values). A relaunch in progress is
// not interrupted. A watchdog is never started again.
//
// Threads: one thread, named "watchdog" where the platform allows, started by
// start(). proc(), flags() and port() are replaced together under one mutex
// and read under it, so a reader never pairs a new port with an old process;
// events() and failure() are copies taken under the same mutex. stop(),
// stopped() and the accessors are safe from any thread. start(), join() and
// the destructor belong to the owner's thread. check() and run() are what the
// thread runs; tests may call them on their own thread instead, REQUIRES: the
// thread was not started. on_event runs on the watchdog's thread; whatever it
// touches belongs to the owner, who guards it.
//
// Ownership: the owner holds the Watchdog; everything the thread touches (the
// state, the probes, the runtime, on_event, the servers) lives in one shared
// object that the thread co-owns, so the owner may give up on a thread that is
// stuck inside a relaunch. Owners call stop(), then join() with their own
// bound (OWNER_JOIN_TIMEOUT in the front ends). The destructor calls stop(),
// joins for at most DESTROY_JOIN_GRACE (not at all when an earlier join()
// already timed out) and detaches a thread still running, so no std::thread is
// ever destroyed joinable. The detached thread touches only what it co-owns.
// It looks at the stop signal after every wait, probe, server stop and
// relaunch, before it acts or emits, so it tells on_event nothing more and
// ends at its next stop point, terminating a server it relaunched meanwhile.
// A thread blocked inside on_event itself cannot be helped: keep the callback
// short. The server processes are shared: after a restart the watchdog's
// proc() is the authoritative one, and the owner and the watchdog may both
// terminate it (terminating an ended process does nothing).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core.h"
#include "gguf.h"
#include "plan.h"
#include "llama_server.h"
#include "restart_policy.h"
#include "store.h"
#include "util/clock.h"
#include "util/json.h"
#include "vram.h"
#include "vram_monitor.h"

namespace kelmarin {

inline constexpr Seconds WATCHDOG_INTERVAL{2.0};
// Consecutive failed health probes that make a restart.
inline constexpr int HEALTH_FAILURES_TO_RESTART = 3;
// How long a server being restarted gets to end after the terminate request
// before it is killed.
inline constexpr std::chrono::seconds RESTART_STOP_GRACE{15};
// Time limit of the free-VRAM query for the critical message.
inline constexpr std::chrono::seconds FREE_VRAM_QUERY_TIMEOUT{10};
// Boot attempts of one relaunch.
inline constexpr int RELAUNCH_MAX_TRIES = 4;
// How long an owner waits for the thread after stop() before it gives up on
// it (the command line and the web UI).
inline constexpr std::chrono::seconds OWNER_JOIN_TIMEOUT{10};
// How long the destructor waits for a thread that was not joined.
inline constexpr std::chrono::milliseconds DESTROY_JOIN_GRACE{2000};

// Store texts of a restart.
inline constexpr std::string_view RESTART_EVENT_KIND = "watchdog-restart";
inline constexpr std::string_view RESTART_SERVER_VERSION = "after-watchdog-restart";

// One event of the watchdog.
struct WatchdogEvent {
  double t = 0.0;  // seconds since the Unix epoch, rounded to 2 decimals
  std::string kind;
  std::string msg;
};

// Keys t, kind, msg.
Json to_json(const WatchdogEvent& event);

// Told of every event: (kind, message).
using WatchdogCallback = std::function<void(const std::string& kind, const std::string& msg)>;

// The exact free VRAM of the first GPU in MiB: `nvidia-smi
// --query-gpu=memory.free --format=csv,noheader,nounits` with
// FREE_VRAM_QUERY_TIMEOUT, the first line of its trimmed output. -1 on any
// failure (no nvidia-smi, time-out, non-zero exit, unparsable output). Never
// throws; safe from any thread.
std::int64_t nvidia_free_mib();

// What the watchdog needs of the outside world; tests replace parts of it. A
// member left empty is the real thing (see real()).
struct WatchdogRuntime {
  // Its wall clock gives the times events carry, and nothing else; its steady
  // clock the intervals and durations: VRAM samples, the soft-alert quiet
  // time, restart durations and the same-config window.
  Clocks clocks;
  // Builds the health probe, which must ask `port_fn` for the port at every
  // read (it follows the server across restarts). A read of 1.0 is healthy;
  // anything else, or a throw, is a failed probe.
  std::function<std::unique_ptr<Probe>(PortFn port_fn)> health_probe;
  // Free VRAM in MiB; only a "measured" reading is a sample.
  std::shared_ptr<Probe> vram_probe;
  // Free VRAM in MiB for the critical message, -1 when unknown.
  std::function<std::int64_t()> free_mib;
  // One relaunch from `flags`, the first attempt on `port`.
  std::function<RecoveryResult(const std::filesystem::path& server_bin, const std::filesystem::path& model,
                               const FlagList& flags, const ModelMeta& meta, int port)>
      relaunch;
  // The configuration database restarts are recorded in.
  std::filesystem::path db;

  // The real clocks, HealthProbe, VramProbe, nvidia_free_mib,
  // launch_with_recovery with RELAUNCH_MAX_TRIES and the boot time-out scaled
  // to the model, and DB_PATH().
  static WatchdogRuntime real();

  // `rt` with each empty member replaced by the real one.
  static WatchdogRuntime complete(WatchdogRuntime rt);
};

// The settings of one watchdog; what is left out takes the default.
struct WatchdogOptions {
  // Wait before each check.
  Seconds interval = WATCHDOG_INTERVAL;
  // The VRAM floor in MiB; calibrated from the first measured sample when
  // absent.
  std::optional<std::int64_t> floor_mb{};
  // A trend that reaches the floor sooner than this raises a soft alert.
  Seconds horizon = SOFT_ALERT_HORIZON;
  // Told of every event; may be empty.
  WatchdogCallback on_event{};
  // Told of every measured free-VRAM sample (whole MiB), on the watchdog's
  // thread, before the floor and the trend judge it; may be empty. Keep it
  // short, as on_event.
  std::function<void(std::int64_t free_mib)> on_vram_sample{};
  // Without one nothing is recorded.
  std::optional<StoreKey> store_key{};
  // The outside world, real where left empty.
  WatchdogRuntime runtime{};
  // The log file of the server being watched (the server_log of the launch's
  // trail entry that booted, see booted_server_log). Without one only the
  // floor and a repeated restart count as memory trouble.
  std::optional<std::filesystem::path> server_log{};
  // How long a server being restarted gets after the terminate request.
  std::chrono::milliseconds restart_stop_grace = RESTART_STOP_GRACE;
  // A restart of a configuration restarted less than this ago steps down.
  Seconds same_config_window = SAME_CONFIG_WINDOW;
  // The user's own server flags: on every relaunch, and their axes skipped
  // when stepping down.
  UserFlags user{};
};

// The server_log of the last entry of `trail` that has one (the attempt that
// booted), or nothing.
std::optional<std::filesystem::path> booted_server_log(const std::vector<ServerTrailEntry>& trail);

class Watchdog {
 public:
  // Nothing runs until start(). `proc` is the running server (REQUIRES: not
  // null; throws std::invalid_argument otherwise); `flags` its configuration
  // (copied); `port` its port; the rest as WatchdogOptions says. VRAM watching
  // is armed only for gpu.vendor "NVIDIA" with gpu.source "measured", fixed
  // here. Only what the server writes to its log from here on is searched for
  // out-of-memory lines: what it wrote while it booted (an allocation that
  // failed and was then made another way, say) is no sign of trouble while it
  // serves.
  Watchdog(std::filesystem::path server_bin, std::filesystem::path model_path, ModelMeta meta,
           const GpuInfo& gpu, ServerProcess proc, FlagList flags, int port, WatchdogOptions options = {});

  // stop(), a bounded join, and a detach of a thread still running; see
  // Ownership above.
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the thread, which runs run(). Throws std::logic_error when called a
  // second time.
  void start();

  // Sets the stop signal and returns at once; a waiting thread wakes at once.
  void stop();

  // Waits at most `timeout` for the thread to end and joins it. True when it
  // ended in time, or when there is no thread (never started, or joined).
  bool join(std::chrono::milliseconds timeout);

  // The stop signal is set (by stop(), or by the watchdog after "dead" or a
  // failure).
  bool stopped() const;

  // The current server, its configuration and its port.
  ServerProcess proc() const;
  FlagList flags() const;
  int port() const;
  bool vram_armed() const;
  // The floor, once known.
  std::optional<std::int64_t> floor_mb() const;
  // Every event so far, in the order emitted.
  std::vector<WatchdogEvent> events() const;
  // What ended the thread when a failure did (see Errors), else nothing.
  std::optional<std::string> failure() const;
  // The watchdog ended with a "dead" event: nothing left to degrade, or no
  // relaunch attempt booted. With failure(), what an owner's exit status
  // rests on.
  bool dead() const;

  // One check cycle: process, health, VRAM sample, floor, trend, and the
  // restart when one is due. For tests and for run().
  void check();

  // The thread's body: the "info" event when VRAM watching is not armed, then
  // { wait the interval on the stop signal; end when it is set; check() }.
  // Failures end it as described under Errors.
  void run();

 private:
  struct State;

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool started_ = false;
  bool gave_up_ = false;  // a join() timed out; the destructor does not wait again
};

}  // namespace kelmarin
