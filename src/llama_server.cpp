#include "llama_server.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "ladder.h"
#include "measured_boot.h"
#include "server_log.h"
#include "util/host.h"
#include "util/listen_socket.h"
#include "util/text.h"

namespace kelmarin {

// ---- boot checks and probes --------------------------------------------------

namespace {
std::string base_url(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}
}  // namespace

std::string generation_check_body() {
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  body["max_tokens"] = 1;
  return dump_json(body);
}

HttpHeaders server_request_headers(const UserFlags& user) {
  // Behind the front door the server takes its private key only.
  if (user.upstream()) return {"Authorization: Bearer " + user.upstream()->key};
  // The server accepts every key it was given, from its flags and from the
  // environment alike; any one of them will do.
  auto key = user.api_key();
  if (!key) key = get_env_nonempty("LLAMA_API_KEY");
  if (key) return {"Authorization: Bearer " + *key};
  return {};
}

bool healthy(int port, const HttpHeaders& headers) {
  try {
    return http_get(base_url(port) + "/health", HEALTH_TIMEOUT, headers).status == 200;
  } catch (...) {
    return false;
  }
}

bool can_generate(int port, const HttpHeaders& headers) {
  try {
    return http_post_json(base_url(port) + "/v1/chat/completions", generation_check_body(), GENERATE_TIMEOUT,
                          headers)
               .status == 200;
  } catch (...) {
    return false;
  }
}

Measurement HealthProbe::read() {
  return Measurement("health", healthy(port_fn_()) ? 1.0 : 0.0, "bool", "measured");
}

Measurement CanGenerateProbe::read() {
  return Measurement("can_generate", can_generate(port_fn_()) ? 1.0 : 0.0, "bool", "measured");
}

std::chrono::seconds scaled_boot_timeout(const ModelMeta& meta) {
  const double gb = meta.size_gb > 0.0 ? meta.size_gb : 1.0;
  const auto scaled = static_cast<std::int64_t>(gb * BOOT_SECONDS_PER_GB);
  return std::max(MIN_BOOT_TIMEOUT, std::chrono::seconds(scaled));
}

ServerRuntime ServerRuntime::real() {
  ServerRuntime rt;
  rt.start = [](const Argv& argv, const std::filesystem::path& log, const StartOptions& options) {
    return Process::start(argv, log, options);
  };
  rt.healthy = [](int port, const HttpHeaders& headers) { return kelmarin::healthy(port, headers); };
  rt.can_generate = [](int port, const HttpHeaders& headers) {
    return kelmarin::can_generate(port, headers);
  };
  rt.port_in_use = [](int port) { return accepts_connections(port, PORT_CHECK_TIMEOUT); };
  rt.clocks = Clocks::real();
  rt.help_text = [](const Argv& argv, const CancelToken* cancel) -> std::optional<std::string> {
    const RunResult r = run_capture(argv, HELP_TIMEOUT, ErrorStream::Capture, cancel);
    if (!r.started || r.timed_out || r.cancelled) return std::nullopt;
    return r.out + r.err;
  };
  return rt;
}

namespace {

LauncherOptions with_log_dir(LauncherOptions options) {
  if (options.log_dir.empty()) options.log_dir = server_log_dir();
  return options;
}

ServerRuntime with_clocks(ServerRuntime runtime) {
  runtime.clocks = Clocks::complete(std::move(runtime.clocks));
  return runtime;
}

}  // namespace

LlamaServerLauncher::LlamaServerLauncher(LauncherOptions options, ServerRuntime runtime)
    : options_(with_log_dir(std::move(options))),
      runtime_(with_clocks(std::move(runtime))),
      next_port_(options_.base_port) {}

bool LlamaServerLauncher::knows_no_mmap() {
  if (!knows_no_mmap_) {
    // A help text we could not get says nothing: keep the option as planned.
    const auto help = runtime_.help_text({options_.server_bin.string(), "--help"}, cancel_);
    if (cancelled()) throw LaunchStopped();
    knows_no_mmap_ = !help || help->empty() || help->find("--no-mmap") != std::string::npos;
  }
  return *knows_no_mmap_;
}

Argv LlamaServerLauncher::command_line(const FlagList& flags, int port) {
  Argv argv = {options_.server_bin.string(), "-m", options_.model.string(), "--host", "127.0.0.1", "--port",
               std::to_string(port)};
  const bool replace = has_flag(flags, "--no-mmap") && !knows_no_mmap();
  for (const auto& token : flags) {
    if (replace && token == "--no-mmap") {
      argv.push_back("--load-mode");
      argv.push_back("none");
    } else {
      argv.push_back(token);
    }
  }
  // The server logs what it allocates only at a raised verbosity.
  const FlagList verbosity = allocation_log_flags(user_.tokens());
  argv.insert(argv.end(), verbosity.begin(), verbosity.end());
  const FlagList theirs = user_.server_tokens();
  argv.insert(argv.end(), theirs.begin(), theirs.end());
  return argv;
}

namespace {

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void LlamaServerLauncher::abandon(ServerProcess& proc) noexcept {
  // A stopped launch ends its server at once.
  if (proc) proc->stop(cancelled() ? std::chrono::milliseconds::zero() : options_.stop_grace);
}

std::filesystem::path LlamaServerLauncher::attempt_log() {
  try {
    return new_server_log(options_.log_dir, options_.model);
  } catch (const std::exception& e) {
    // An unwritable log directory costs no boot, as an unwritable store
    // costs none: the server logs where only this user can read it.
    std::filesystem::path path =
        make_temp_file("kelmarin-" + log_stem(options_.model.stem().string()) + "-", ".log");
    if (log_warning_.empty())
      log_warning_ = std::string(e.what()) + "; server logs go to private temporary files instead";
    return path;
  }
}

Attempt<ServerProcess> LlamaServerLauncher::launch(const FlagList& flags) {
  if (cancelled()) throw LaunchStopped();
  ++calls_;
  int port = next_port_;
  int skipped = 0;
  for (;;) {
    while (skipped < MAX_PORT_SKIPS && runtime_.port_in_use && runtime_.port_in_use(port)) {
      ++port;
      ++skipped;
    }
    next_port_ = port + 1;
    const Argv argv = command_line(flags, port);

    const std::filesystem::path log = attempt_log();
    if (on_phase_) on_phase_("starting");
    ServerProcess proc;
    try {
      proc = runtime_.start(argv, log, StartOptions{user_.dropped_env()});
    } catch (...) {
      // Nothing was written to it and no trail names it: leave no litter behind.
      remove_quietly(log);
      throw;
    }
    // A stop ends the server at once, whatever the attempt waits on: a check
    // under way fails as soon as its server is gone. (Raised already, the
    // token runs the kill right here.)
    CancelToken::Hook stop_hook;
    if (cancel_) {
      stop_hook = cancel_->on_cancel([proc] {
        try {
          proc->kill();
        } catch (...) {
          // The polling that follows ends it (Process::stop never throws).
        }
      });
    }
    const auto stopped = [&] {
      if (!cancelled()) return false;
      proc->stop(std::chrono::milliseconds::zero());
      return true;
    };

    if (on_phase_) on_phase_("loading");
    // The key the user gave the server, if any, goes with every check.
    const HttpHeaders headers = server_request_headers(user_);
    const auto started = runtime_.clocks.steady();
    bool booted = false;
    bool healthy_only = false;
    bool died = false;
    while (runtime_.clocks.steady() - started < options_.boot_timeout) {
      if (stopped()) throw LaunchStopped();
      const auto pass = runtime_.clocks.steady();
      // Our own process first: whatever answers on the port counts only while
      // the server we started is alive.
      if (proc->poll()) {
        died = true;
        break;
      }
      if (runtime_.healthy(port, headers)) {
        // The generation check runs once: a server that is up but cannot
        // generate is a failure of its own kind, not one to wait out.
        if (on_phase_) on_phase_("checking generation");
        if (!runtime_.can_generate(port, headers)) {
          healthy_only = true;
        } else if (proc->poll() || looks_like_bind_failure(read_server_log(log))) {
          died = true;  // someone else answered while ours was failing
        } else {
          booted = true;
        }
        break;
      }
      if (proc->poll()) {
        died = true;
        break;
      }
      // Until the next pass is due, or sooner when the server writes to its
      // log or exits; but never sooner than MIN_CHECK_GAP after this pass.
      const auto due = pass + POLL_INTERVAL;
      if (const auto now = runtime_.clocks.steady(); now < due) {
        proc->wait_for_output(std::chrono::duration_cast<std::chrono::milliseconds>(due - now), cancel_);
      }
      if (const auto now = runtime_.clocks.steady(); now < pass + MIN_CHECK_GAP) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pass + MIN_CHECK_GAP - now);
        if (cancel_)
          proc->wait_or(*cancel_, gap);
        else
          proc->wait(gap);
      }
    }
    // Whatever the polling found, a stop that came meanwhile wins.
    if (stopped()) throw LaunchStopped();

    Attempt<ServerProcess> attempt;
    attempt.detail["port"] = port;
    attempt.detail["server_log"] = log.string();
    if (booted) {
      last_cause_.reset();
      attempt.ok = true;
      attempt.reason = REASON_BOOTED;
      attempt.handle = std::move(proc);
      return attempt;
    }

    proc->stop(options_.stop_grace);
    const std::string text = read_server_log(log);
    if (died && !healthy_only && skipped < MAX_PORT_SKIPS && looks_like_bind_failure(text)) {
      // Someone took the port between our check and the server's bind: that
      // costs no capability, the same flags go to the next port.
      ++port;
      ++skipped;
      continue;
    }
    std::optional<std::string> cause;
    if (healthy_only) {
      attempt.reason = REASON_CANNOT_GENERATE;
    } else if (looks_like_oom(text)) {
      attempt.reason = REASON_OOM;
    } else if (died) {
      attempt.reason = REASON_DIED;
      cause = failure_cause(text, proc->poll());
      attempt.detail["cause"] = *cause;
      if (cause == last_cause_) attempt.stop = "the same error at two configurations; another rung cannot help";
    } else {
      attempt.reason = REASON_TIMEOUT;
    }
    last_cause_ = cause;
    return attempt;
  }
}

// ---- trail and recovery entry -----------------------------------------------

Json to_json(const ServerTrailEntry& entry) {
  Json j = Json::object();
  j["phase"] = entry.phase;
  j["attempt"] = entry.attempt;
  j["port"] = entry.port ? Json(*entry.port) : Json(nullptr);
  j["flags"] = entry.flags;
  j["result"] = entry.result;
  if (entry.server_log) j["server_log"] = *entry.server_log;
  if (entry.cause) j["cause"] = *entry.cause;
  return j;
}

std::vector<ServerTrailEntry> map_trail(const Trail& trail) {
  std::vector<ServerTrailEntry> out;
  out.reserve(trail.size());
  for (const auto& e : trail) {
    ServerTrailEntry s;
    if (e.contains("phase") && e["phase"].is_string()) s.phase = e["phase"].get<std::string>();
    s.attempt = e.at("attempt").get<std::int64_t>();
    if (e.contains("port") && e["port"].is_number_integer()) s.port = e["port"].get<std::int64_t>();
    s.flags = e.at("config").get<FlagList>();
    s.result = e.at("result").get<std::string>();
    if (e.contains("server_log") && e["server_log"].is_string()) {
      s.server_log = e["server_log"].get<std::string>();
    }
    if (e.contains("cause") && e["cause"].is_string()) s.cause = e["cause"].get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

bool failed_for_memory(const std::vector<ServerTrailEntry>& trail) {
  bool oom = false;
  bool stopped = false;
  for (const auto& e : trail) {
    oom = oom || e.result.rfind(REASON_OOM, 0) == 0;
    stopped = stopped || e.result.find("; stopped: ") != std::string::npos;
  }
  return oom && !stopped;
}

std::string failure_summary(const std::vector<ServerTrailEntry>& trail) {
  if (failed_for_memory(trail))
    return "FAILED to boot even at the floor config. Honest: this model is too big for this GPU.";
  bool oom = false;  // and so the ladder stopped on a repeated error
  bool all_exited = !trail.empty();
  std::optional<std::string> cause;
  for (const auto& e : trail) {
    oom = oom || e.result.rfind(REASON_OOM, 0) == 0;
    all_exited = all_exited && e.result.rfind(REASON_DIED, 0) == 0;
    if (e.cause) cause = e.cause;
  }
  std::string line = all_exited ? "FAILED: llama-server exits at every configuration tried, and not for lack of memory."
                                : "FAILED: no configuration booted, and none failed for lack of memory.";
  if (oom) line = "FAILED: llama-server stopped on the same error twice; memory was not the last fault.";
  if (cause) line += " Its last error: " + *cause;
  else if (!trail.empty()) line += " Last attempt: " + trail.back().result;
  return line;
}

std::optional<std::string> last_server_log(const std::vector<ServerTrailEntry>& trail) {
  if (trail.empty()) return std::nullopt;
  return trail.back().server_log;
}

RecoveryResult launch_with_recovery(const std::filesystem::path& server_bin,
                                    const std::filesystem::path& model, const FlagList& flags,
                                    const ModelMeta& meta, int port, int max_tries,
                                    std::optional<std::chrono::milliseconds> boot_timeout,
                                    const UserFlags& user) {
  const std::chrono::milliseconds timeout = boot_timeout ? *boot_timeout : scaled_boot_timeout(meta);
  LauncherOptions options;
  options.server_bin = server_bin;
  options.model = model;
  options.base_port = port;
  options.boot_timeout = timeout;
  auto launcher = std::make_shared<LlamaServerLauncher>(std::move(options));
  launcher->set_user_flags(user);
  Quindle<FlagList, ServerProcess> engine({}, default_axes(meta, user.pins()), launcher, nullptr,
                                          max_tries);
  auto outcome = engine.run(flags, /*use_cache=*/false);

  RecoveryResult result;
  result.trail = map_trail(outcome.trail);
  result.flags = std::move(outcome.config);
  if (outcome.ok) {
    result.proc = outcome.handle.value_or(nullptr);
    if (!result.trail.empty() && result.trail.back().port) {
      result.port = static_cast<int>(*result.trail.back().port);
    }
  }
  return result;
}


}  // namespace kelmarin
