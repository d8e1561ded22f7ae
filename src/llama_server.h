// The llama-server client: the instance of the Quindle engine that starts
// llama-server for one FlagList and proves that it booted (health 200 and one
// generated token), stops it and names the reason when it did not, the two
// probes over its endpoints, the boot time-out scaled to the model, the trail
// in the shape the rest of the program stores and shows, and
// launch_with_recovery, the engine run with the ladder and no store.
//
// Errors: a server program that cannot be started throws std::runtime_error
// out of launch(); a stopped launch throws LaunchStopped. Nothing here catches
// either; they reach the engine's caller. The checks never throw.
// Threads: the checks and probes are stateless and safe on any thread. A
// LlamaServerLauncher belongs to the one thread that runs its engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core.h"
#include "flag_list.h"
#include "gguf.h"
#include "user_flags.h"
#include "util/clock.h"
#include "util/http_client.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/process.h"

namespace kelmarin {

// The handle of a running llama-server child. Whoever holds the last reference
// to a booted server owns it and stops it.
using ServerProcess = ProcessPtr;

// ---- boot checks and probes --------------------------------------------------

inline constexpr std::chrono::seconds HEALTH_TIMEOUT{2};
inline constexpr std::chrono::seconds GENERATE_TIMEOUT{45};

// The header lines every request to a server we launched with the user's
// flags `user` carries. Such a server refuses its API without a key when the
// user gave it one (--api-key, --api-key-file: UserFlags::api_key) or when
// LLAMA_API_KEY is set, which it inherits from our environment: then
// "Authorization: Bearer {key}", the user's key first. Empty otherwise. The
// key is never printed, logged or stored.
HttpHeaders server_request_headers(const UserFlags& user = {});

// GET /health on 127.0.0.1:port answered 200. Never throws.
bool healthy(int port, const HttpHeaders& headers = server_request_headers());

// POST /v1/chat/completions on 127.0.0.1:port for one token answered 200.
// Never throws.
bool can_generate(int port, const HttpHeaders& headers = server_request_headers());

// The request body of the generation check.
std::string generation_check_body();

using PortFn = std::function<int()>;

// "health": 1.0 when healthy(port_fn()), else 0.0; unit "bool", "measured".
class HealthProbe final : public Probe {
 public:
  explicit HealthProbe(PortFn port_fn) : port_fn_(std::move(port_fn)) {}
  std::string name() const override { return "health"; }
  Measurement read() override;

 private:
  PortFn port_fn_;
};

// "can_generate": 1.0 when can_generate(port_fn()), else 0.0.
class CanGenerateProbe final : public Probe {
 public:
  explicit CanGenerateProbe(PortFn port_fn) : port_fn_(std::move(port_fn)) {}
  std::string name() const override { return "can_generate"; }
  Measurement read() override;

 private:
  PortFn port_fn_;
};

// ---- the launcher ------------------------------------------------------------

// llama-server's own default port: the first port a launch tries, and the
// one the front door takes so that clients find it where they expect a
// llama-server.
inline constexpr int LLAMA_SERVER_DEFAULT_PORT = 8080;

// A boot is checked every POLL_INTERVAL, and sooner when the server writes to
// its log (it logs as it loads and once it is ready), but at most every
// MIN_CHECK_GAP while the log moves.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{1500};
inline constexpr std::chrono::milliseconds MIN_CHECK_GAP{50};
// Ports of 127.0.0.1 where something already accepts connections are passed
// over, at most this many per launch; so is a port our server could not bind.
inline constexpr int MAX_PORT_SKIPS = 10;
inline constexpr std::chrono::milliseconds PORT_CHECK_TIMEOUT{500};
inline constexpr std::chrono::seconds STOP_GRACE{10};
// How long the server's --help may take when we ask which options it knows.
inline constexpr std::chrono::seconds HELP_TIMEOUT{15};
inline constexpr std::chrono::seconds MIN_BOOT_TIMEOUT{120};
inline constexpr int BOOT_SECONDS_PER_GB = 30;

// 30 s per GB of model file (a missing or zero size counts as 1 GB), at least 120 s.
std::chrono::seconds scaled_boot_timeout(const ModelMeta& meta);

// What a launch that was stopped (its cancel token raised) fails with; its
// server, if one had started, is gone by then.
inline constexpr std::string_view LAUNCH_STOPPED_ERROR = "the launch was stopped";
class LaunchStopped : public std::runtime_error {
 public:
  LaunchStopped() : std::runtime_error(std::string(LAUNCH_STOPPED_ERROR)) {}
};

// Launcher reasons.
inline constexpr std::string_view REASON_BOOTED = "BOOTED";
inline constexpr std::string_view REASON_CANNOT_GENERATE = "boot-but-cannot-generate";
inline constexpr std::string_view REASON_OOM = "OOM";
inline constexpr std::string_view REASON_DIED = "died";
inline constexpr std::string_view REASON_TIMEOUT = "no-boot/timeout";

// What the launcher needs of the outside world; tests replace parts of it.
// Told where a launch attempt stands: "starting", "loading" (the server runs
// and does not answer yet) or "checking generation".
using PhaseCallback = std::function<void(std::string_view phase)>;

struct ServerRuntime {
  std::function<ServerProcess(const Argv& argv, const std::filesystem::path& log, const StartOptions& options)>
      start;
  // The two boot checks, with the headers of the launch's requests
  // (server_request_headers of its user flags).
  std::function<bool(int port, const HttpHeaders& headers)> healthy;
  std::function<bool(int port, const HttpHeaders& headers)> can_generate;
  // Whether something already accepts connections on 127.0.0.1:port.
  std::function<bool(int port)> port_in_use;
  // Boot time-outs and poll passes read its steady clock; an empty member is
  // the real one.
  Clocks clocks;
  // Runs `argv` (the server's --help) and returns everything it printed, or
  // nothing when it could not be run to its end (`cancel` raised included).
  std::function<std::optional<std::string>(const Argv& argv, const CancelToken* cancel)> help_text;

  // Process::start, the real checks, the real clocks, run_capture.
  static ServerRuntime real();
};

// The settings of one launcher; what is left out takes the default.
struct LauncherOptions {
  std::filesystem::path server_bin;
  std::filesystem::path model;
  // The port of the first launch (see LlamaServerLauncher).
  int base_port = LLAMA_SERVER_DEFAULT_PORT;
  // How long one server gets to prove its boot.
  std::chrono::milliseconds boot_timeout = MIN_BOOT_TIMEOUT;
  // How long a server that failed its launch gets to end after the terminate
  // request before it is killed.
  std::chrono::milliseconds stop_grace = STOP_GRACE;
  // Where the servers' logs go; empty: server_log_dir().
  std::filesystem::path log_dir;
};

// Starts llama-server for one flag list at a time and proves that it booted.
// Each launch takes the port after the one the previous launch used, the first
// one base_port, so the k-th launch (from 0) uses base_port + k unless ports
// were passed over: a port where something already accepts connections costs
// no rung of the ladder, it is skipped (at most MAX_PORT_SKIPS per launch), and
// a server that still exits because it could not bind its port (someone took
// it in between) is started again with the same flags on the next port, within
// the same launch. The attempt's "port" is the port actually used.
//
// A server counts as booted only while our own process lives: it is checked
// before every health check and again after the generation check passed, so a
// server someone else runs on the port is never taken for ours. A server that
// boots is handed over in the Attempt; any other server is stopped
// (Process::stop with the options' stop_grace: terminate, then kill, the whole
// tree) before launch() returns. Every attempt's detail names its log
// ("server_log", kept in the options' log_dir); a server that exited for any
// reason but memory adds its "cause" (failure_cause). When the same cause ends
// two launches in a row, the attempt says stop: the fault is not the
// configuration's, and another rung cannot help.
//
// Servers that no longer know --no-mmap (its replacement is "--load-mode none")
// are started with the replacement in its place; the flag list itself, and so
// the trail and the store, keep --no-mmap. The server's --help is asked once per
// launcher, the first time a flag list holds --no-mmap.
//
// launch() throws std::runtime_error when the program cannot be started; the
// log file made for that launch, still empty, is deleted first.
//
// With a cancel token (set_cancel), a launch can be stopped from another
// thread at any point: the token is watched in every wait (boot polling, the
// --help query), and the moment it is raised the server of the attempt in
// progress is killed with its whole tree, which also cuts short a health or
// generation check under way. launch() then throws LaunchStopped, with no
// server of its left running.
//
// A log directory that cannot be written costs no launch: the attempt logs
// to a private temporary file instead (make_temp_file: mode 0600, in the
// temporary directory), which the attempt's "server_log" names, and
// log_warning() says so, once for the launcher.
class LlamaServerLauncher : public Launcher<FlagList, ServerProcess> {
 public:
  explicit LlamaServerLauncher(LauncherOptions options, ServerRuntime runtime = ServerRuntime::real());

  Attempt<ServerProcess> launch(const FlagList& flags) override;

  // Stops a server that booted but cannot be handed on (terminate, then kill
  // after the grace period).
  void abandon(ServerProcess& proc) noexcept override;

  // The command line of a launch on `port`, as the server is started: the
  // planned flags, the log verbosity at which the server logs its buffers
  // (allocation_log_flags), then the user's own.
  Argv command_line(const FlagList& flags, int port);

  // The user's flags for every launch from now on; the server is started
  // without the LLAMA_ARG_* variables they were read from.
  void set_user_flags(UserFlags user) { user_ = std::move(user); }
  // Told where each launch stands, on the launching thread.
  void set_phase_callback(PhaseCallback on_phase) { on_phase_ = std::move(on_phase); }
  // The token that stops this launcher's launches; null: nothing stops them.
  // REQUIRES: it outlives the launcher.
  void set_cancel(const CancelToken* cancel) { cancel_ = cancel; }
  // Why the servers' logs are not where the options' log_dir says, once one
  // attempt had to log elsewhere; empty otherwise.
  const std::string& log_warning() const { return log_warning_; }
  const UserFlags& user_flags() const { return user_; }

  const std::filesystem::path& server_bin() const { return options_.server_bin; }
  const std::filesystem::path& model() const { return options_.model; }
  int base_port() const { return options_.base_port; }
  std::chrono::milliseconds boot_timeout() const { return options_.boot_timeout; }
  int calls() const { return calls_; }

 private:
  bool knows_no_mmap();
  bool cancelled() const { return cancel_ && cancel_->cancelled(); }
  // A new log file for the next attempt: in the options' log_dir, else a
  // private temporary file (noted in log_warning_).
  std::filesystem::path attempt_log();

  const LauncherOptions options_;
  ServerRuntime runtime_;
  int calls_ = 0;
  int next_port_;
  std::optional<bool> knows_no_mmap_;  // asked once, lazily
  std::optional<std::string> last_cause_;  // of the previous launch, when it exited on its own fault
  UserFlags user_;
  PhaseCallback on_phase_;
  const CancelToken* cancel_ = nullptr;
  std::string log_warning_;
};

// ---- trail and recovery entry -----------------------------------------------

// One trail entry as it is stored and shown.
struct ServerTrailEntry {
  std::string phase = "plan";
  std::int64_t attempt = 0;
  std::optional<std::int64_t> port;
  FlagList flags;
  std::string result;
  std::optional<std::string> server_log;
  std::optional<std::string> cause;  // the server's own error line, when it exited not for memory
};

// Keys phase, attempt, port (null when absent), flags, result, and server_log
// and cause only when present.
Json to_json(const ServerTrailEntry& entry);

// The engine's trail in stored shape, one entry per engine entry, same order.
std::vector<ServerTrailEntry> map_trail(const Trail& trail);

// Whether a launch in which nothing booted failed for lack of memory: an
// attempt ran out of memory and the ladder was not stopped on a repeated
// error, so it gave up capability down to the floor.
bool failed_for_memory(const std::vector<ServerTrailEntry>& trail);

// What a launch in which nothing booted says, from its trail: when it
// failed_for_memory, that the model is too big for this GPU; otherwise that the server fails at every
// configuration and not for lack of memory, quoting the last attempt's cause.
std::string failure_summary(const std::vector<ServerTrailEntry>& trail);

// The last attempt's log, or nothing.
std::optional<std::string> last_server_log(const std::vector<ServerTrailEntry>& trail);

struct RecoveryResult {
  ServerProcess proc;       // the booted server, or null
  FlagList flags;           // the working flags (on failure: the engine's last)
  std::optional<int> port;  // the booted server's port
  std::vector<ServerTrailEntry> trail;
};

inline constexpr int DEFAULT_MAX_TRIES = 10;

// Ports one launch may walk up from its first: the remembered configuration,
// DEFAULT_MAX_TRIES rungs and MAX_PORT_SKIPS ports passed over. A first port
// above HIGHEST_FIRST_PORT could run past 65535, which a server reads modulo
// 65536 (another port than the one we check).
inline constexpr int LAUNCH_PORT_SPAN = 1 + DEFAULT_MAX_TRIES + MAX_PORT_SKIPS;
inline constexpr int HIGHEST_FIRST_PORT = 65535 - LAUNCH_PORT_SPAN + 1;

// Runs the engine over `flags` with default_axes(meta), a new launcher from
// `port` and no store. boot_timeout defaults to scaled_boot_timeout(meta).
// Throws what the launcher or the ladder throws.
RecoveryResult launch_with_recovery(const std::filesystem::path& server_bin,
                                    const std::filesystem::path& model, const FlagList& flags,
                                    const ModelMeta& meta, int port = LLAMA_SERVER_DEFAULT_PORT,
                                    int max_tries = DEFAULT_MAX_TRIES,
                                    std::optional<std::chrono::milliseconds> boot_timeout = std::nullopt,
                                    const UserFlags& user = {});

}  // namespace kelmarin
