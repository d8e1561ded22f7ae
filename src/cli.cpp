#include "cli.h"

#include <boost/program_options.hpp>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "control_commands.h"
#include "energy.h"
#include "fetch_server.h"
#include "governed.h"
#include "interrupt_policy.h"
#include "launch_report.h"
#include "measured_boot.h"
#include "model_commands.h"
#include "ladder.h"
#include "llama_server.h"
#include "plan_machine.h"
#include "store.h"
#include "util/free_port.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "util/mutex.h"
#include "util/process.h"
#include "util/text.h"
#include "front_door.h"
#include "host_backend.h"
#include "instances.h"
#include "model_host.h"
#include "secrets.h"
#include "serve_command.h"
#include "serving.h"
#include "version.h"
#include "watchdog.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace kelmarin {

namespace po = boost::program_options;

namespace {

const char* const PROGRAM = "kelmarin";
const char* const SERVER_HELP =
    "llama-server binary (default: $LLAMA_SERVER, PATH, or fetch the pinned build)";
const char* const NO_CACHE_HELP = "ignore persisted configs, replan from scratch";
const char* const NO_WATCHDOG_HELP = "don't watch VRAM/health while serving";

// Integers as the user may write them: digits with an optional sign, blanks
// around them allowed; "80.5" and "abc" are not integers.
std::int64_t integer_option(const std::string& option, const std::string& text) {
  if (const auto v = parse_int(trim(text))) return *v;
  throw UsageError("argument " + option + ": invalid int value: '" + text + "'");
}

po::options_description option_table() {
  po::options_description opts;
  // clang-format off
  opts.add_options()
      ("help,h", po::bool_switch())
      ("version", po::bool_switch())
      ("ctx", po::value<std::string>())
      ("port", po::value<std::string>())
      ("server", po::value<std::string>())
      ("plan-only", po::bool_switch())
      ("no-cache", po::bool_switch())
      ("no-watchdog", po::bool_switch())
      ("listen", po::value<std::string>())
      ("allow-host", po::value<std::string>())
      ("allow-origin", po::value<std::string>())
      ("load-timeout", po::value<std::string>())
      ("model", po::value<std::vector<std::string>>());
  // clang-format on
  return opts;
}

// Whether `args` (before any "--") hold a word that is not an option or an
// option's value: the model path.
bool has_positional(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      // The options that take a value, given without "=", take the next word
      // (any unambiguous prefix of them counts).
      bool valued = false;
      if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && a.size() > 2) {
        for (const char* option : {"--ctx", "--port", "--server", "--listen", "--allow-host", "--allow-origin",
                                   "--load-timeout"})
          valued = valued || std::string(option).rfind(a, 0) == 0;
      }
      if (valued) ++i;
      continue;
    }
    return true;
  }
  return false;
}

int usage_error(const std::string& message) {
  std::cerr << usage_text() << "\n" << PROGRAM << ": error: " << printable(message) << "\n";
  return 2;
}

// A failure with advice, said on a line of its own below the message.
class AdvisedError : public std::runtime_error {
 public:
  AdvisedError(const std::string& message, std::string hint)
      : std::runtime_error(message), hint_(std::move(hint)) {}
  const std::string& hint() const { return hint_; }

 private:
  std::string hint_;
};

// Runs `step`; a failure ends the command with its message and status 1.
template <class Step>
int guarded(Step step) {
  try {
    return step();
  } catch (const std::exception& e) {
    std::cout.flush();
    // A failure caused by the interrupt that is ending the program (no server
    // may start any more) is not the user's to read. A message may quote a
    // path or a server's words: it is shown safely, on its one line.
    if (!program_interrupts().raised()) {
      std::cerr << PROGRAM << ": error: " << printable(e.what()) << "\n";
      if (const auto* advised = dynamic_cast<const AdvisedError*>(&e))
        std::cerr << PROGRAM << ": hint: " << advised->hint() << "\n";
    }
    return 1;
  }
}

}  // namespace

std::string usage_text() {
  return std::string("Usage: ") + PROGRAM +
         " [-h] [--version] [--ctx CTX] [--port PORT] [--listen ADDRESS] [--allow-host NAME]"
         " [--allow-origin ORIGIN] [--load-timeout SECONDS] [--server SERVER] [--plan-only] [--no-cache]"
         " [--no-watchdog] model [-- LLAMA-SERVER-FLAGS ...]";
}

std::string help_text() {
  std::ostringstream out;
  // Laid out the way help2man reads it: the usage lines, a description, then
  // sections under "Options:" and "Environment:", so the manual page made from
  // it at build time has its sections.
  out << usage_text() << "\n"
      << "  or:  " << PROGRAM << " configs\n"
      << model_commands_usage()
      << serve_command_usage()
      << control_commands_usage()
      << "Plans llama-server's flags so that a GGUF model fits the GPU's free memory\n"
      << "(measured on NVIDIA, estimated elsewhere), launches the server on 127.0.0.1,\n"
      << "proves that it booted, recovers from failures down a degradation ladder and\n"
      << "serves until Ctrl-C. \"" << PROGRAM << " configs\" lists every remembered configuration.\n"
      << "\n"
      << "Models:\n"
      << "  pull REF         download a model from the hub into Kelmarin's library, resumable\n"
      << "                   and verified by SHA-256. REF is owner/repo:QUANT (Q4_K_M, any letter\n"
      << "                   case), owner/repo/PATH.gguf, owner/repo (lists its models), or an\n"
      << "                   https URL (outside the hub with --sha256 HEX). --mmproj also pulls\n"
      << "                   the repository's projector. A file already verified makes no request;\n"
      << "                   Ctrl-C keeps the part and the next pull resumes it.\n"
      << "  models           every model on this machine (Kelmarin's library, llama.cpp's and the\n"
      << "                   Hugging Face hub's caches, LM Studio's folder, --models-dir DIR):\n"
      << "                   size, quantisation, architecture, context, where it came from, its\n"
      << "                   last boot here and whether it fits; --json, --ctx N\n"
      << "  rm NAME          remove a pulled model from the library (never another tool's file)\n"
      << "\n"
      << "Serving several models:\n"
      << "  serve            one endpoint for every model above: a request's \"model\" picks it,\n"
      << "                   loaded on demand and kept while it fits the free memory; the least\n"
      << "                   recently used idle model makes room, a busy one never; idle ones\n"
      << "                   unload after their ttl (models.toml). `serve --help` for options\n"
      << "\n"
      << "Running processes:\n"
      << "  ps               every Kelmarin of this user that is running: endpoint, model, state,\n"
      << "                   uptime, rung and restarts of each\n"
      << "  stop [PORT|MODEL|--all]\n"
      << "                   end them as Ctrl-C does; without an argument the one that runs\n"
      << "                   (when several run, it lists them and ends none)\n"
      << "\n"
      << "Arguments:\n"
      << "  model            path of the GGUF model file\n"
      << "\n"
      << "Options:\n"
      << "  --ctx CTX        context length asked for (default: " << DEFAULT_CTX << ")\n"
      << "  --port PORT      the OpenAI endpoint's port, which never moves while Kelmarin runs; one\n"
      << "                   that is taken is an error (default: the first free one from "
      << LLAMA_SERVER_DEFAULT_PORT << ")\n"
      << "  --listen ADDRESS where the endpoint listens (default: 127.0.0.1); beyond loopback it\n"
      << "                   needs an API key (LLAMA_API_KEY or --api-key after --), else one is\n"
      << "                   made and kept in ~/.config/kelmarin/api-key\n"
      << "  --allow-host NAME  a Host name the endpoint answers besides loopback's (repeatable)\n"
      << "  --allow-origin ORIGIN  a web origin whose pages may call the endpoint (repeatable)\n"
      << "  --load-timeout SECONDS  how long a request waits while the model loads or restarts,\n"
      << "                   before it gets 503 (default: 600)\n"
      << "  --server SERVER  " << SERVER_HELP << "\n"
      << "  --plan-only      print the plan and stop (default: off)\n"
      << "  --no-cache       " << NO_CACHE_HELP << " (default: off)\n"
      << "  --no-watchdog    " << NO_WATCHDOG_HELP << " (default: off)\n"
      << "  -h, --help       show this help message and exit\n"
      << "  --version        show the version and exit\n"
      << "\n"
      << "The endpoint is Kelmarin's own: llama-server runs behind it on a private loopback port,\n"
      << "with a key of its own that only Kelmarin knows. Requests wait there while the model\n"
      << "boots or restarts; the port stays the same through every restart.\n"
      << "\n"
      << "Flags after -- go to llama-server after the planned ones, on every attempt and restart.\n"
      << "A planned setting you give (-c, -ngl, -ctk/-ctv, -fa, -ncmoe, --mmap/--no-mmap, -ot) is\n"
      << "yours: the plan leaves it to you and the recovery ladder never changes it.\n"
      << "-m/--model and --port are Kelmarin's: give the model argument and --port instead; so is\n"
      << "a model to download (-hf, -hff, -mu, -dr): download it and give the file.\n"
      << "An --api-key or --api-key-file you give (or LLAMA_API_KEY) guards the endpoint, and is\n"
      << "shown and remembered only as " << SECRET_MASK << ".\n"
      << "\n"
      << "A long option may be shortened to any unambiguous prefix (--plan for --plan-only).\n"
      << "\n"
      << "Environment:\n"
      << "  QUINDLE_DB               configuration database (default: ~/.quindle/configs.db)\n"
      << "  LLAMA_SERVER             a llama-server program of your own, used as it is\n"
      << "  LLAMA_API_KEY            the key the endpoint asks for (not passed on to llama-server)\n"
      << "  LLAMA_ARG_*              read as your own llama-server flags (as after --), passed on\n"
      << "                           the server's command line and not in its environment\n"
      << "  QUINDLE_SERVER_MANIFEST  the pinned-build manifest (default: server_manifest.json in\n"
      << "                           share/kelmarin beside the program)\n"
      << "  QUINDLE_SERVER_BASE_URL  download mirror of the pinned build (default: the manifest's)\n"
      << "  QUINDLE_BACKEND          \"cuda\" picks the CUDA build on Windows with NVIDIA\n"
      << "  QUINDLE_ENERGIBRIDGE     the EnergiBridge program for the energy observation\n"
      << "  LOCALAPPDATA             base of the download cache (default: ~/.local/share)\n"
      << "  XDG_STATE_HOME           base of the servers' logs, in kelmarin/logs (default: ~/.local/state)\n"
      << "  XDG_DATA_HOME            base of the model library, in kelmarin/models (default: ~/.local/share)\n"
      << "  XDG_CONFIG_HOME          base of kelmarin/models.toml, settings per model (default: ~/.config)\n"
      << "  HF_ENDPOINT              the hub to pull from (default: https://huggingface.co)\n"
      << "  HF_TOKEN                 token for gated or private models, sent to the hub only (default:\n"
      << "                           the file of HF_TOKEN_PATH, or of HF_HOME, ~/.cache/huggingface/token)\n"
      << "  LLAMA_CACHE, HF_HUB_CACHE, HF_HOME  where llama.cpp's and the hub's caches are read\n"
      << "\n"
      << "Exit status: 0 when serving ends, after --plan-only, configs, models, rm, ps, stop\n"
      << "and a finished pull; 1 when nothing booted or a step failed; 2 on a usage error\n"
      << "(and for a stop without an argument while several run); 130 when Ctrl-C ended a\n"
      << "pull (its part is kept).\n"
      << "\n"
      << INTERRUPT_HELP;
  return out.str();
}

Options parse_options(const std::vector<std::string>& all_args) {
  // Everything after the first "--" is the server's, not ours; when no model
  // stands before it, the first word after it is the model (a file whose name
  // begins with "-" is given that way).
  const auto dashes = std::find(all_args.begin(), all_args.end(), "--");
  std::vector<std::string> args(all_args.begin(), dashes);
  FlagList server_flags;
  if (dashes != all_args.end()) {
    server_flags.assign(dashes + 1, all_args.end());
    if (!has_positional(args) && !server_flags.empty()) {
      args.push_back("--");
      args.push_back(server_flags.front());
      server_flags.erase(server_flags.begin());
    }
  }
  const po::options_description table = option_table();
  po::positional_options_description positional;
  positional.add("model", -1);
  po::parsed_options parsed(&table);
  try {
    parsed = po::command_line_parser(args)
                 .options(table)
                 .positional(positional)
                 .style(po::command_line_style::unix_style)
                 .run();
  } catch (const po::error& e) {
    throw UsageError(e.what());
  }

  // The options are read in the order given rather than stored in a map, which
  // would refuse an option given twice: a later value replaces an earlier one.
  Options o;
  std::vector<std::string> models, ctx_texts, port_texts, timeout_texts;
  for (const auto& opt : parsed.options) {
    const std::string& key = opt.string_key;
    const std::string value = opt.value.empty() ? std::string() : opt.value.front();
    if (key == "model") {
      // The model is positional only; the parser would also take it as "--model".
      if (opt.position_key < 0) throw UsageError("unrecognised option '" + opt.original_tokens.front() + "'");
      models.push_back(value);
    } else if (key == "help") {
      o.help = true;
    } else if (key == "version") {
      o.version = true;
    } else if (key == "ctx") {
      ctx_texts.push_back(value);
    } else if (key == "port") {
      port_texts.push_back(value);
    } else if (key == "server") {
      o.server = value;
    } else if (key == "listen") {
      o.listen = value;
    } else if (key == "allow-host") {
      o.allow_hosts.push_back(value);
    } else if (key == "allow-origin") {
      o.allow_origins.push_back(value);
    } else if (key == "load-timeout") {
      timeout_texts.push_back(value);
    } else if (key == "plan-only") {
      o.plan_only = true;
    } else if (key == "no-cache") {
      o.no_cache = true;
    } else if (key == "no-watchdog") {
      o.no_watchdog = true;
    }
  }
  if (o.help || o.version) return o;

  if (models.empty()) throw UsageError("the following arguments are required: model");
  if (models.size() > 1)
    throw UsageError("unrecognized arguments: " + join({models.begin() + 1, models.end()}, " "));
  o.model = models.front();
  // Every value given is checked, also one that a later value replaces.
  for (const auto& text : ctx_texts) {
    o.ctx = integer_option("--ctx", text);
    if (o.ctx < 0)
      throw UsageError("argument --ctx: must be 0 (the model's training context) or more, got " + std::to_string(o.ctx));
  }
  for (const auto& text : port_texts) {
    o.port = integer_option("--port", text);
    o.port_given = true;
    if (o.port < 1 || o.port > 65535)
      throw UsageError("argument --port: must be between 1 and 65535, got " + std::to_string(o.port));
  }
  for (const auto& text : timeout_texts) {
    o.load_timeout_s = integer_option("--load-timeout", text);
    if (o.load_timeout_s < 1)
      throw UsageError("argument --load-timeout: must be 1 second or more, got " + std::to_string(o.load_timeout_s));
  }
  if (o.listen.empty()) throw UsageError("argument --listen: an address is needed");
  try {
    check_user_flags(server_flags, "after --");
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  o.server_flags = std::move(server_flags);
  return o;
}

void report(const ModelMeta& meta, const GpuInfo& gpu, const PlanRationale& why, std::ostream& out) {
  report(meta, gpu, why, UserFlags{}, out);
}

void report(const ModelMeta& meta, const GpuInfo& gpu, const PlanRationale& why, const UserFlags& user,
            std::ostream& out) {
  out << report_text(plan_lines(meta, gpu, why, user));
}

namespace {

// The context a configuration booted with, from its stored flags ("-c 4096");
// a list without -c booted with the server's own default.
std::string booted_context(const FlagList& flags) {
  for (std::size_t i = 0; i + 1 < flags.size(); ++i) {
    if (flags[i] == "-c") return "-c " + flags[i + 1];
  }
  return "without -c (the server's default)";
}

// The stored server text is llama-server's own version line, which begins with
// its own "version:" label; the listing's label says it already.
std::string server_text(const std::optional<std::string>& stored) {
  // The system always records a version text; a row without one reads as unknown.
  std::string text = stored.value_or("unknown");
  constexpr std::string_view LABEL = "version:";
  if (text.rfind(LABEL, 0) == 0) text = trim(text.substr(LABEL.size()));
  return text.empty() ? "unknown" : text;
}

// The stored canonical form of the user's flags, as the command line reads.
std::string stored_user_flags(const std::string& canonical) {
  try {
    return join(parse_json(canonical).get<std::vector<std::string>>(), " ");
  } catch (const std::exception&) {
    return canonical;
  }
}

FlagList flags_and_yours(FlagList planned, const FlagList& user) {
  planned.insert(planned.end(), user.begin(), user.end());
  return planned;
}

// A stored allocation, MiB, in GB as the reports give it.
std::string allocated_text(double mib) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f GB", mib * 1024.0 * 1024.0 / 1e9);
  return buf;
}

}  // namespace

int configs_cmd() {
  std::vector<ConfigRecord> records;
  try {
    records = ConfigStore::open_read_only(DB_PATH()).list_configs();
  } catch (const std::exception& e) {
    std::cerr << PROGRAM << ": error: " << printable(e.what()) << "\n";
    return 1;
  }
  // Every line holds text read from the database (model names from model
  // files, the servers' version lines): each is shown safely, whole.
  const auto say = [](const std::string& line) { std::cout << printable(line) << "\n"; };
  const std::string path = DB_PATH().string();
  if (records.empty()) {
    say("(empty \u2014 nothing persisted yet in " + path + ")");
    std::cout << std::flush;
    return 0;
  }
  say("=== persisted configs (" + path + ") ===");
  for (const auto& r : records) {
    const std::string& model = r.model.empty() ? r.model_hash : r.model;
    // Scripts read the first line. Its ctx is the key's, what was asked for;
    // the server may have booted with less (the ladder shortens the context),
    // which the line below it says.
    say("#" + std::to_string(r.id) + " [" + r.status + "] " + model + "  ctx=" + std::to_string(r.want_ctx) +
        "  hits=" + std::to_string(r.hits) + "  " + r.created_at);
    say("    booted : " + booted_context(r.flags));
    say("    flags  : " + join(r.flags, " "));
    if (!r.user_flags.empty()) say("    yours  : " + stored_user_flags(r.user_flags));
    say("    server : " + server_text(r.server) + "   machine " + r.machine + "  model " + r.model_hash);
    if (r.allocated_mib) say("    memory : " + allocated_text(*r.allocated_mib) + " allocated (measured)");
  }
  std::cout << std::flush;
  return 0;
}

namespace {

// One observation of CPU-package and GPU power, filed as an event; skipped
// silently without a working tool. Serving never ends because of it.
void observe_energy(const StoreKey& key) {
  if (!find_energibridge() || !EnergyProbe::available()) return;
  double cpu = 0.0;
  try {
    cpu = EnergyProbe().read().value;
  } catch (const std::exception& e) {
    std::cout << "energy probe: reading failed (" << printable(e.what()) << ") \u2014 no observation recorded"
              << std::endl;
    return;
  }
  const std::optional<double> gpu = gpu_power_w();
  Json detail = Json::object();
  detail["cpu_power_w_avg"] = cpu;
  detail["scope"] = "cpu package (RAPL)";
  detail["gpu_power_w"] = gpu ? Json(*gpu) : Json(nullptr);
  detail["source"] = "measured";
  try {
    ConfigStore::open(DB_PATH()).record_event(key, "energy-observation", detail);
  } catch (const std::exception& e) {
    std::cout << "energy probe: could not record the observation (" << printable(e.what()) << ")"
              << std::endl;
  }
  std::cout << "energy probe: ON (EnergiBridge) \u2014 cpu " << format_real(cpu) << " W, gpu "
            << (gpu ? format_real(*gpu) : "n/a")
            << " W (measured, observation only \u2014 no quindle action depends on it)" << std::endl;
}

// The user's flags after "--" and from the LLAMA_ARG_* variables; the
// variables were checked when the plan was made.
UserFlags user_flags_of(const Options& o) { return user_flags_from_environment(o.server_flags); }

// The one line that, on a terminal, says where a launch attempt stands
// ("attempt 1: loading 12s"), rewritten in place every second by a thread of
// its own and cleared before each finished attempt's lines. Off a terminal it
// prints nothing of its own and passes the attempt lines through.
class ProgressLine {
 public:
  explicit ProgressLine(bool on_terminal) : on_terminal_(on_terminal) {
    if (on_terminal_) ticker_ = std::thread([this] { tick(); });
  }
  ~ProgressLine() { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void phase(std::string_view phase) {
    MutexLock lock(&mu_);
    if (phase == "starting") started_ = std::chrono::steady_clock::now();
    phase_ = std::string(phase);
    draw_locked();
  }

  void attempt_ended(const std::string& lines) {
    MutexLock lock(&mu_);
    clear_locked();
    std::cout << lines << std::flush;
    ++attempt_;
    phase_.clear();
  }

  // Clears the line and ends the thread; later calls do nothing.
  void finish() {
    {
      MutexLock lock(&mu_);
      if (done_) return;
      done_ = true;
      clear_locked();
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

 private:
  static constexpr std::chrono::seconds REDRAW{1};

  void tick() {
    MutexLock lock(&mu_);
    for (;;) {
      const auto next = std::chrono::steady_clock::now() + REDRAW;
      while (!done_ && wake_.wait_until(mu_, next)) {
      }
      if (done_) return;
      draw_locked();
    }
  }

  void draw_locked() REQUIRES(mu_) {
    if (!on_terminal_ || done_ || phase_.empty()) return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    std::cout << "\r\x1b[K  attempt " << attempt_ << ": " << phase_ << " " << seconds << "s" << std::flush;
    drawn_ = true;
  }

  void clear_locked() REQUIRES(mu_) {
    if (!drawn_) return;
    std::cout << "\r\x1b[K" << std::flush;
    drawn_ = false;
  }

  const bool on_terminal_;
  Mutex mu_;
  CondVar wake_;
  std::string phase_ GUARDED_BY(mu_);  // empty between attempts
  int attempt_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point started_ GUARDED_BY(mu_) = std::chrono::steady_clock::now();
  bool drawn_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread ticker_;
};

// What the command line shows of a host: the attempts and the progress line
// while it launches, the watchdog's events while it serves.
class TerminalObserver final : public HostObserver {
 public:
  explicit TerminalObserver(bool on_terminal) : progress_(on_terminal) {}
  void phase(std::string_view phase) override { progress_.phase(phase); }
  void attempt(const ServerTrailEntry& entry) override { progress_.attempt_ended(report_text(attempt_lines(entry))); }
  void event(const std::string& kind, const std::string& message) override {
    // Its messages quote the server's log and paths.
    std::cout << "  [watchdog:" << printable(kind) << "] " << printable(message) << std::endl;
  }
  // Clears the progress line for good.
  void finish() { progress_.finish(); }

 private:
  ProgressLine progress_;
};

// The llama-server program: --server, else the one provisioning finds or
// downloads (said on a line of its own).
std::string server_program(const Options& o) {
  if (o.server && !o.server->empty()) return *o.server;
  std::string server;
  try {
    server = find_or_fetch_server();
  } catch (const std::exception& e) {
    // Offline, the download's own error is all there is to read; say what
    // works without one.
    throw AdvisedError(e.what(), "pass --server PATH or set LLAMA_SERVER to use a llama-server you have");
  }
  std::cout << "llama-server: " << printable(server) << std::endl;
  return server;
}

// The front door's settings from the command line. The user's own key
// (--api-key or --api-key-file after --, else LLAMA_API_KEY) guards it.
FrontDoorOptions door_options_of(const Options& o, const ListenKey& key) {
  FrontDoorOptions d;
  d.address = o.listen;
  if (o.port_given) d.port = static_cast<int>(o.port);
  d.allow_hosts = o.allow_hosts;
  d.allow_origins = o.allow_origins;
  d.api_key = key.key;
  d.admin_token = random_secret();
  d.load_timeout = std::chrono::seconds(o.load_timeout_s);
  d.on_stop = [] { program_interrupts().request_stop(); };
  return d;
}

// The exit status of a serve that ended `end`, saying why the watchdog
// stopped when a failure stopped it.
int served_status(ServedModel::End end, const ModelHost& model) {
  switch (end) {
    case ServedModel::End::Interrupted:
      return SERVING_INTERRUPTED_STATUS;
    case ServedModel::End::ServerEnded:
      return 0;
    case ServedModel::End::WatchdogGaveUp:
      return 1;
    case ServedModel::End::WatchdogFailed:
      std::cout << "watchdog: stopped \u2014 "
                << printable(model.watchdog_failure().value_or("unknown failure")) << std::endl;
      return 1;
  }
  return 1;
}

int launch_and_serve_guarded(const Options& o) {
  const std::string server = server_program(o);

  // The front door first: a --port that is taken fails before anything
  // starts, and requests wait there from the first boot on.
  const UserFlags user = user_flags_of(o);
  std::optional<std::string> configured_key = user.api_key();
  if (!configured_key) configured_key = get_env_nonempty("LLAMA_API_KEY");
  const ListenKey door_key = listen_key(o.listen, configured_key);
  const FrontDoorOptions door_options = door_options_of(o, door_key);
  // The server's private key, in a file only this user can read.
  const RunFolder run_folder;
  if (run_folder.warning()) std::cout << "  [run] warning: " << printable(*run_folder.warning()) << std::endl;
  const std::string upstream_key = random_secret();
  const UpstreamKeyFile key_file(upstream_key, run_folder.path());
  const std::string name = served_name(o.model, user);
  const auto backend = std::make_shared<HostBackend>(name, upstream_key);
  FrontDoor door(door_options, backend);
  door.bind();
  for (const auto& line : listen_key_lines(door_key, stdout_is_terminal())) std::cout << printable(line) << "\n";
  std::cout << "OpenAI endpoint (requests wait here while the model loads): " << door.endpoint() << std::endl;
  const FrontDoorThread serving(door, PROGRAM);
  std::optional<InstanceRegistration> registration;
  if (run_folder.shared()) registration.emplace(door.instance_record(name), run_folder.path());

  std::cout << report_text(launch_heading_lines()) << std::flush;
  // Each attempt's line the moment it ends: a boot can take minutes. On a
  // terminal one more line, rewritten in place, says where the attempt stands.
  const auto observer = std::make_shared<TerminalObserver>(stdout_is_terminal());
  HostRequest request;
  request.launch.server_bin = server;
  request.launch.model_path = o.model;
  request.launch.want_ctx = o.ctx;
  request.launch.base_port = free_loopback_port_block(LAUNCH_PORT_SPAN);
  request.launch.user = user.with_upstream({key_file.path(), upstream_key});
  request.launch.no_cache = o.no_cache;
  request.launch.db = DB_PATH();
  request.serving.watch = !o.no_watchdog;
  ModelHost model(std::move(request), backend->observer(observer));
  const LaunchResult& r = model.launch();
  observer->finish();
  std::cout << report_text(outcome_lines(r, door.endpoint())) << std::flush;
  if (!r.proc) return 1;

  if (model.watched()) {
    std::cout << "watchdog: ON \u2014 "
              << (model.vram_armed() ? "VRAM+health (measured)" : "health only (VRAM estimated on this vendor)")
              << ". A restart is NOT invisible: the generation in flight is lost." << std::endl;
  }
  observe_energy(r.store_key);
  // Serving begins with this line: a Ctrl-C from here on is the wait's to take.
  program_interrupts().begin_serving();
  std::cout << "Ctrl-C to stop." << std::endl;

  const int status = served_status(model.wait(program_interrupts().event()), model);
  // The watchdog's thread is still inside a relaunch: leave without tearing
  // down the objects it may still touch, ending whatever it started.
  if (!model.stop()) exit_now(status, SERVING_STOP_GRACE);
  return status;
}

}  // namespace

int launch_and_serve(const Options& options) {
  try {
    const int status = launch_and_serve_guarded(options);
    // Whatever this run started and is still running ends with it.
    end_all_processes(SERVING_STOP_GRACE);
    return status;
  } catch (...) {
    // A failure after a server started must not leave it running.
    end_all_processes(SERVING_STOP_GRACE);
    throw;
  }
}

int main_cli(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // "configs" is a command of its own, whatever follows it.
  if (!args.empty() && args.front() == "configs") return guarded([] { return configs_cmd(); });
  // So are the model library's commands, which take their own arguments.
  if (!args.empty() && (args.front() == "pull" || args.front() == "models" || args.front() == "rm")) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args.front() == "pull") return pull_cmd(rest);
    if (args.front() == "models") return models_cmd(rest);
    return rm_cmd(rest);
  }
  // And the endpoint that serves every model on demand.
  if (!args.empty() && args.front() == "serve")
    return serve_cmd(std::vector<std::string>(args.begin() + 1, args.end()));
  // And the commands that control the running processes.
  if (!args.empty() && (args.front() == "ps" || args.front() == "stop")) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    return args.front() == "ps" ? ps_cmd(rest) : stop_cmd(rest);
  }

  Options options;
  try {
    options = parse_options(args);
  } catch (const UsageError& e) {
    return usage_error(e.what());
  }
  if (options.help || options.version) {
    std::cout << (options.help ? help_text() : std::string(VERSION_LINE) + "\n") << std::flush;
    return 0;
  }

  // The LLAMA_ARG_* variables are checked as the flags after -- are.
  UserFlags user;
  try {
    user = user_flags_from_environment(options.server_flags);
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }

  // Interrupts become data before any thread starts (interrupt_policy.h).
  if (!options.plan_only) program_interrupts().watch();

  const int status = guarded([&] {
    // Nothing is printed before the model has been read.
    const ModelFile model = read_model(options.model);
    const ModelMeta& meta = model.meta;
    const GpuInfo gpu = detect();
    const auto [flags, why] = plan_with_user(meta, gpu, options.ctx, user, available_ram_gb());
    report(meta, gpu, why, user, std::cout);
    if (const auto note = context_cap_note(meta, options.ctx)) std::cout << *note << "\n";
    if (options.plan_only) {
      if (const auto line = plan_footprint_line(ConfigStore::open_read_only(DB_PATH()), options.model, model,
                                                flags_and_yours(flags, user.tokens()), gpu))
        std::cout << printable(*line) << "\n";
    }
    std::cout.flush();
    if (options.plan_only) {
      std::cout << "\n(plan-only) " << dump_json(to_json(why)) << std::endl;
      return 0;
    }
    return launch_and_serve(options);
  });
  if (!options.plan_only) program_interrupts().leave_if_interrupted_before_serving();
  return status;
}

int plan_diag_main(int argc, char** argv) {
  const std::string usage = "usage: kelmarin-plan MODEL [CTX] [-- LLAMA-SERVER-FLAGS ...]";
  std::vector<std::string> all(argv, argv + argc);
  const auto dashes = std::find(all.begin(), all.end(), "--");
  const FlagList server_flags(dashes == all.end() ? dashes : dashes + 1, all.end());
  argc = static_cast<int>(dashes - all.begin());
  if (argc < 2 || argc > 3) {
    std::cerr << usage << "\n";
    return 2;
  }
  std::int64_t ctx = DEFAULT_CTX;
  if (argc == 3) {
    const auto v = parse_int(trim(argv[2]));
    if (!v) {
      std::cerr << usage << "\nkelmarin-plan: error: CTX must be an integer, got '" << argv[2] << "'\n";
      return 2;
    }
    ctx = *v;
  }
  UserFlags user;
  try {
    user = user_flags_from_environment(server_flags);
  } catch (const std::invalid_argument& e) {
    std::cerr << usage << "\nkelmarin-plan: error: " << printable(e.what()) << "\n";
    return 2;
  }
  return guarded([&] {
    const ModelMeta meta = read_meta(argv[1]);
    const auto [flags, why] = plan_with_user(meta, detect(), ctx, user, available_ram_gb());
    std::cout << dump_json(to_json(why), 2) << "\nFLAGS: " << printable(flags_with_yours(flags, user))
              << std::endl;
    return 0;
  });
}

}  // namespace kelmarin
