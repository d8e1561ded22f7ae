// The command line `kelmarin`: option parsing, the plan report and the
// command's entry.
//
//   kelmarin MODEL [--ctx N] [--port N] [--server PATH] [--plan-only]
//                  [--no-cache] [--no-watchdog] [-- LLAMA-SERVER-FLAGS...]
//   kelmarin configs
//   kelmarin pull REF | models | rm NAME   (the model library: model_commands.h)
//   kelmarin ps | stop [PORT|MODEL|--all]  (the running processes: control_commands.h)
//
// Exit statuses: 0 after --plan-only, after help or version and after `configs`; 1 when a
// step fails (the error's message goes to standard error); 2 on a usage error
// (the usage line and the error go to standard error); a pull ended by Ctrl-C, 130.
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf.h"
#include "llama_server.h"
#include "plan.h"
#include "user_flags.h"
#include "vram.h"

namespace kelmarin {

struct Options {
  std::string model;
  std::int64_t ctx = DEFAULT_CTX;
  // The front door's port; without --port the first free one from the default.
  std::int64_t port = LLAMA_SERVER_DEFAULT_PORT;
  bool port_given = false;
  std::string listen = "127.0.0.1";         // --listen: the address the door listens on
  std::vector<std::string> allow_hosts;     // --allow-host, repeatable
  std::vector<std::string> allow_origins;   // --allow-origin, repeatable
  std::int64_t load_timeout_s = 600;        // --load-timeout: how long a request waits for the model
  std::optional<std::string> server;
  bool plan_only = false;
  bool no_cache = false;
  bool no_watchdog = false;
  bool help = false;     // -h/--help was given; nothing else was checked
  bool version = false;  // --version was given; nothing else was checked
  FlagList server_flags;  // everything after "--": the user's own llama-server flags
};

// A command line that does not follow the rules; the message names the fault.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Parses the arguments after the program name. Options may stand before or
// after the model path, take their value as the next argument or after "=",
// and may be shortened to any unambiguous prefix. Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

// The one-line usage text, and the full help text: usage, what the command
// does, every option with its default and the environment variables it reads.
std::string usage_text();
std::string help_text();

// Prints the plan report: an empty line, the title, then model, GPU, plan, KV
// and flags lines, and the costs of the flags when there are any.
void report(const ModelMeta& meta, const GpuInfo& gpu, const PlanRationale& why, std::ostream& out);
// The same with the user's own flags: the flags line holds them after the
// planned ones, each pinned setting marked "(yours)", then a line for each
// LLAMA_ARG_* variable read, what the ladder skips, and the warning for a
// --host given with no API key.
void report(const ModelMeta& meta, const GpuInfo& gpu, const PlanRationale& why, const UserFlags& user,
            std::ostream& out);


// The listing of remembered configurations. Returns the exit status.
int configs_cmd();

// What follows the plan report when --plan-only is not given: provide a server,
// launch it with recovery and serve. Returns the exit status.
int launch_and_serve(const Options& options);

// The whole command; returns its exit status.
int main_cli(int argc, char** argv);

// The diagnostic command `kelmarin-plan MODEL [CTX]`: the rationale as JSON
// indented by two spaces, then "FLAGS: " and the flags. Returns the exit status.
// kelmarin-plan also takes the user's flags after "--".
int plan_diag_main(int argc, char** argv);

}  // namespace kelmarin
