// llama-server flags of the user's own: given after `--` on the command line,
// in the web UI's extra-flags field, or through the LLAMA_ARG_* variables
// that llama-server reads by itself.
//
// Kelmarin places them on the server's command line after the planned flags,
// on every attempt and every restart, so they are the last word. A planned
// setting that the user gives (context, GPU layers, KV precision, flash
// attention, MoE expert offload, memory mapping, tensor overrides) is the
// user's: the plan leaves its own out and the ladder never changes it.
//
// Secrets among them (an API key, a Hugging Face token) are passed on as
// given, and shown and stored only masked (masked()): in reports, the web
// report and the store's key.
//
// Errors: a user flag that Kelmarin owns (the model, also by download, and the
// port) throws std::invalid_argument with a message that names Kelmarin's own
// option; so does a planned number of the user's that the server would refuse
// or misread; a field with an unclosed quote throws std::invalid_argument.
// Threads: pure functions, except user_flags_from_environment, which reads
// the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "flag_list.h"
#include "ladder.h"

namespace kelmarin {

// Splits `text` into words as a POSIX shell does, without running one: blanks
// separate words; single quotes keep everything literally; double quotes keep
// blanks, and a backslash in them escapes only \, ", $ and `; a backslash
// outside quotes keeps the next character. No expansion of any kind.
// Throws std::invalid_argument for an unclosed quote.
std::vector<std::string> split_words(const std::string& text);

// Refuses flags that Kelmarin owns: -m/--model and the options that download
// a model in its place (-hf/-hfr/--hf-repo, -hff/--hf-file, -mu/--model-url,
// -dr/--docker-repo), all pointing to the model argument, and --port
// (Kelmarin's --port), also in their "--option=value" form. Refuses as well
// the planned numbers a user may pin when the server could not take them, in
// the words of kelmarin's own --ctx: a context (-c/--ctx-size) or expert
// offload (-ncmoe/--n-cpu-moe) that is missing, not a whole number or
// negative, and GPU layers (-ngl) that are neither a whole number nor "auto"
// or "all". `where` names where they were given, such as "after --".
void check_user_flags(const FlagList& tokens, const std::string& where);

// What a secret value is shown as.
inline constexpr const char* SECRET_MASK = "***";

// `tokens` with the value of every secret option (--api-key, -hft/--hf-token,
// also as "--option=value") replaced by SECRET_MASK. A key file's path is no
// secret and stays.
FlagList masked(const FlagList& tokens);

// The flag a LLAMA_ARG_* variable stands for, as llama-server reads it
// (LLAMA_ARG_N_PARALLEL -> --parallel, LLAMA_ARG_CTX_SIZE -> --ctx-size), and
// the tokens it becomes: a switch with a true value ("1", "true", "on",
// "enabled", "yes") stands alone, a false one gives nothing, any other
// variable gives its option and value.
FlagList env_tokens(const std::string& name, const std::string& value);

// The planned settings the user gives. Axis names as the ladder's axes have
// them ("kv-quant", "context", "moe-offload", "gpu-layers"), plus
// "flash-attn", "mmap" and "tensor-override" for settings no axis changes.
struct Pins {
  std::set<std::string> settings;
  std::optional<std::int64_t> ctx;       // the user's context, when a number
  std::optional<std::string> kv_type;    // the user's K cache type (V when only that is given)
  std::optional<std::string> flash_attn; // the user's -fa value
  // Which ladder axes are the user's: "-fa off" pins kv-quant as well, since a
  // quantized V cache needs flash attention.
  std::set<LadderAxis> axes;
  // The user's tokens of each pinned setting, for the report.
  std::vector<std::pair<std::string, std::string>> given;  // (setting, "tokens")
};

// `planned` without the options whose setting the user pins.
FlagList without_pinned(const FlagList& planned, const Pins& pins);

// What the user's flags add to the memory a launch needs: a vision projector
// (--mmproj/-mm: its file and a compute allowance, unless
// --no-mmproj-offload keeps it on the CPU) and a draft model
// (--model-draft/-md: its file and its f16 KV cache at the same context), in
// GB; the slots of --parallel/-np, which share the context (the KV cache
// stays the size of -c). Memory behind --rpc is not counted, and a line says
// so. `lines` say so for the report ("vision projector:
// 2.00 GB counted"). A file that cannot be read is not counted. Throws
// std::invalid_argument naming the option when a file the flags name
// (--mmproj, --model-draft, --api-key-file) exists and is not a regular file
// (a named pipe, a device, a socket, a directory).
struct Additions {
  double gb = 0.0;
  std::optional<std::int64_t> slots;
  std::vector<std::string> lines;
};

// The user's flags, read once: what is passed on to the server, and what the
// rest of Kelmarin reads of them (the settings they pin, the store's key, the
// forms shown). Made by make_user_flags or user_flags_from_environment, which
// check the flags first; a record made directly from tokens is not checked.
class UserFlags {
 public:
  // No flags of the user's.
  UserFlags() = default;
  // Reads `tokens` as llama-server does (option_pairs); `from_env` and
  // `env_names` as make_user_flags gives them.
  explicit UserFlags(FlagList tokens, std::vector<std::string> from_env = {},
                     std::vector<std::string> env_names = {});

  // As given after `--`, then the tokens read from LLAMA_ARG_* variables: what
  // the server gets after the planned flags.
  const FlagList& tokens() const { return tokens_; }
  // The LLAMA_ARG_* variables read, with the tokens each became ("LLAMA_ARG_N_PARALLEL=4 -> --parallel 4").
  const std::vector<std::string>& from_env() const { return from_env_; }
  // Their names: the server is started without them, so that its command line
  // is the whole truth.
  const std::vector<std::string>& env_names() const { return env_names_; }
  bool empty() const { return tokens_.empty() && env_names_.empty(); }
  // Whether a server started with them is started as with none at all: no
  // flags, no variables withheld, no private key (with_upstream).
  bool changes_nothing() const { return empty() && !upstream_; }

  // The tokens as (option, value) pairs, each option as given.
  const std::vector<OptionPair>& options() const { return options_; }
  // The planned settings they pin.
  const Pins& pins() const { return pins_; }
  // The flags in one canonical form, for the store's key, secrets masked (two
  // keys make no other configuration): option and value pairs, each option
  // under one spelling of its aliases (-c and --ctx-size are one),
  // "--option=value" read as the pair, sorted by option (repeated options
  // keep their order), as a JSON array. Empty text for none, which is what
  // rows stored before flags were keyed hold.
  const std::string& key() const { return key_; }
  // The tokens with every secret value (--api-key, -hft/--hf-token, also as
  // "--option=value") replaced by SECRET_MASK: masked(tokens()).
  const FlagList& shown() const { return shown_; }

  // The API key a server started with these flags accepts, as llama-server
  // reads them: the first key of the first --api-key (a comma-separated row)
  // or --api-key-file (its lines, less empty ones and "#" comments) that can
  // be sent in a header. Nothing when they give none, or the key file is not
  // a readable regular file. Reads that file, on every call.
  std::optional<std::string> api_key() const;

  // What they add to the memory of a launch at context `ctx` (Additions).
  // Reads the files they name.
  Additions additions(std::int64_t ctx) const;

  // The private key of a server behind the front door. The server gets it as
  // --api-key-file (its value never on a command line), every request of
  // Kelmarin's to the server carries it, and the user's own keys then guard
  // the door instead of the server: the user's --api-key and --api-key-file
  // are not passed on, nor is LLAMA_API_KEY. It is no flag of the user's:
  // key() and shown() do not see it, so the store's key stays the same.
  struct Upstream {
    std::filesystem::path key_file;  // mode 0600, holding `key`
    std::string key;
  };
  UserFlags with_upstream(Upstream upstream) const;
  const std::optional<Upstream>& upstream() const { return upstream_; }
  // What the server is started with after the planned flags: tokens(), or,
  // behind the door, tokens() less the user's keys and then
  // "--api-key-file {upstream.key_file}".
  FlagList server_tokens() const;
  // The variables the server is started without: env_names(), and behind
  // the door LLAMA_API_KEY too.
  std::vector<std::string> dropped_env() const;

 private:
  FlagList tokens_;
  std::vector<std::string> from_env_;
  std::vector<std::string> env_names_;
  std::vector<OptionPair> options_;
  Pins pins_;
  std::string key_;
  FlagList shown_;
  std::optional<Upstream> upstream_;
};

// `after_dashdash` (checked) and the LLAMA_ARG_* variables of `env` (sorted by
// name). LLAMA_ARG_API_KEY is not read: a key never goes on a command line.
UserFlags make_user_flags(const FlagList& after_dashdash,
                          const std::vector<std::pair<std::string, std::string>>& env);

// The same over this process's environment.
UserFlags user_flags_from_environment(const FlagList& after_dashdash);

// The flags as the reports show them: planned tokens, then the user's (masked),
// each pinned setting followed by "(yours)".
std::string flags_with_yours(const FlagList& planned, const UserFlags& user);

// The warning for a --host of the user's when neither LLAMA_API_KEY nor a key
// among the user's flags is set, or "".
std::string host_warning(const UserFlags& user);

}  // namespace kelmarin
