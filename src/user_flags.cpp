#include "user_flags.h"

#include "util/regular_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "gguf.h"
#include "plan.h"
#include "util/host.h"
#include "util/json.h"
#include "util/text.h"

namespace kelmarin {

namespace {

const std::string ENV_PREFIX = "LLAMA_ARG_";

// Each pinned setting: the user's options that pin it and the planned options
// it takes out of the plan.
struct PinnedSetting {
  const char* setting;
  std::vector<std::string> user_options;  // canonical spellings
  std::vector<std::string> planned;       // as the planner writes them
};
const std::vector<PinnedSetting> PINNABLE = {
    {"context", {"--ctx-size"}, {"-c"}},
    {"gpu-layers", {"--n-gpu-layers"}, {"-ngl"}},
    {"kv-quant", {"--cache-type-k", "--cache-type-v"}, {"-ctk", "-ctv"}},
    {"flash-attn", {"--flash-attn"}, {"-fa"}},
    {"moe-offload", {"--n-cpu-moe"}, {"-ncmoe"}},
    // A tensor placement of the user's would fight the plan's expert offload.
    {"tensor-override", {"--override-tensor"}, {"-ncmoe"}},
    {"mmap", {"--mmap", "--no-mmap"}, {"--no-mmap"}},
};

// LLAMA_ARG_* names whose flag is not the name in lower case with hyphens.
const std::map<std::string, std::string> ENV_FLAG_EXCEPTIONS = {
    {"N_PARALLEL", "--parallel"},
};

// LLAMA_ARG_* variables that are switches: present or absent, no value.
const std::set<std::string> ENV_SWITCHES = {
    "JINJA",           "NO_MMAP",          "MMAP",          "NO_MMPROJ_OFFLOAD", "MMPROJ_OFFLOAD",
    "CONT_BATCHING",   "NO_CONT_BATCHING", "EMBEDDINGS",    "RERANKING",         "ENDPOINT_METRICS",
    "ENDPOINT_SLOTS",  "ENDPOINT_PROPS",   "NO_WEBUI",      "MLOCK",             "NO_WARMUP",
    "NO_KV_OFFLOAD",   "KV_UNIFIED",       "SWA_FULL",      "NO_CONTEXT_SHIFT",  "CONTEXT_SHIFT",
};

// Options whose value is a file the server reads as it starts, and that we
// read or plan with: each must be a regular file.
const std::set<std::string> FILE_OPTIONS = {"--mmproj", "--model-draft", "--api-key-file"};

// What a vision projector needs beside its weights while it encodes an image.
constexpr double MMPROJ_COMPUTE_GB = 0.5;

// Options that fetch a model in place of the one Kelmarin gives the server
// (llama-server's download sources), under every spelling it knows.
const std::set<std::string> MODEL_SOURCES = {
    "-hf", "-hfr", "--hf-repo", "-hff", "--hf-file", "-mu", "--model-url", "-dr", "--docker-repo",
};

// llama-server reads the API keys from here: the value of --api-key as a
// comma-separated row, and the lines of the --api-key-file file.
const std::string API_KEY_OPTION = "--api-key";
const std::string API_KEY_FILE_OPTION = "--api-key-file";
// A key file is a few lines; more than this is not read.
constexpr std::uintmax_t API_KEY_FILE_MAX_BYTES = 64 * 1024;

// Planned numbers the user may pin, and the least value each may take.
struct NumberOption {
  const char* canonical;
  std::int64_t least;
  const char* meaning;             // what the least value means, for the message
  std::vector<std::string> words;  // values that are no number but valid
};
const std::vector<NumberOption> NUMBER_OPTIONS = {
    {"--ctx-size", 0, "0 (the model's training context) or more", {}},
    {"--n-cpu-moe", 0, "0 or more", {}},
    // llama-server reads -1 as "auto" and -2 as "all": only a number is checked.
    {"--n-gpu-layers", std::numeric_limits<std::int64_t>::min(), "a number", {"auto", "all"}},
};

std::string fixed2(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      if (close == std::string::npos) throw std::invalid_argument("unclosed single quote in: " + text);
      word += text.substr(i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && std::string("\\\"$`").find(text[j + 1]) != std::string::npos) ++j;
        word += text[j];
      }
      if (j >= text.size()) throw std::invalid_argument("unclosed double quote in: " + text);
      i = j;
      in_word = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

void check_user_flags(const FlagList& tokens, const std::string& where) {
  for (const auto& [option, value] : option_pairs(tokens)) {
    const std::string canon = canonical_option(option);
    if (canon == "--model")
      throw std::invalid_argument(option + " " + where +
                                  ": Kelmarin gives the server its model; name the model file as kelmarin's "
                                  "model argument instead");
    if (MODEL_SOURCES.count(option))
      throw std::invalid_argument(
          option + " " + where +
          ": Kelmarin gives the server its model, a GGUF file on this machine; download "
          "it and name the file as kelmarin's model argument instead");
    if (canon == "--port")
      throw std::invalid_argument(option + " " + where +
                                  ": Kelmarin owns the server's port; use kelmarin's --port instead");
    for (const auto& n : NUMBER_OPTIONS) {
      if (canon != n.canonical) continue;
      // The same words as kelmarin's own --ctx.
      const std::string name = "argument " + option + " " + where;
      if (!value) throw std::invalid_argument(name + ": expected one argument");
      if (std::find(n.words.begin(), n.words.end(), *value) != n.words.end()) continue;
      const auto number = parse_int(trim(*value));
      if (!number) throw std::invalid_argument(name + ": invalid int value: '" + *value + "'");
      if (*number < n.least)
        throw std::invalid_argument(name + ": must be " + n.meaning + ", got " + std::to_string(*number));
    }
  }
}

FlagList masked(const FlagList& tokens) {
  FlagList out = tokens;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (is_secret_option(out[i])) {
      if (i + 1 < out.size()) out[++i] = SECRET_MASK;
      continue;
    }
    const auto eq = out[i].find('=');
    if (out[i].rfind("--", 0) == 0 && eq != std::string::npos && is_secret_option(out[i].substr(0, eq)))
      out[i] = out[i].substr(0, eq + 1) + SECRET_MASK;
  }
  return out;
}

namespace {

// llama-server's reading of a comma-separated row: fields may be quoted, ""
// in quotes is one quote.
std::vector<std::string> csv_row(const std::string& text) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' && !quoted && field.empty()) {
      quoted = true;
    } else if (c == '"' && quoted) {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',' && !quoted) {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(std::move(field));
  return fields;
}

// A key that can travel in a header: not empty, no control characters.
bool sendable(const std::string& key) {
  return !key.empty() && std::none_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The keys of a key file as llama-server reads them: every line that is not
// empty and does not begin with "#". Nothing for a file that is not a regular
// file (a pipe would never end) or cannot be read.
std::vector<std::string> key_file_keys(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  std::string text(API_KEY_FILE_MAX_BYTES, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::vector<std::string> keys;
  for (std::size_t start = 0; start < text.size();) {
    const auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line[0] != '#') keys.push_back(std::move(line));
  }
  return keys;
}

}  // namespace

std::optional<std::string> UserFlags::api_key() const {
  for (const auto& [option, value] : options_) {
    if (!value) continue;
    std::vector<std::string> keys;
    if (option == API_KEY_OPTION) keys = csv_row(*value);
    if (option == API_KEY_FILE_OPTION) keys = key_file_keys(*value);
    for (const auto& key : keys) {
      if (sendable(key)) return key;
    }
  }
  return std::nullopt;
}

FlagList env_tokens(const std::string& name, const std::string& value) {
  std::string key = name.rfind(ENV_PREFIX, 0) == 0 ? name.substr(ENV_PREFIX.size()) : name;
  std::string flag;
  if (const auto it = ENV_FLAG_EXCEPTIONS.find(key); it != ENV_FLAG_EXCEPTIONS.end()) {
    flag = it->second;
  } else {
    flag = "--" + to_lower(key);
    std::replace(flag.begin(), flag.end(), '_', '-');
  }
  if (ENV_SWITCHES.count(key)) {
    const std::string v = to_lower(trim(value));
    if (v == "1" || v == "true" || v == "on" || v == "enabled" || v == "yes") return {flag};
    return {};
  }
  if (value.empty()) return {};
  return {flag, value};
}

UserFlags make_user_flags(const FlagList& after_dashdash,
                          const std::vector<std::pair<std::string, std::string>>& env) {
  check_user_flags(after_dashdash, "after --");
  FlagList all = after_dashdash;
  std::vector<std::string> from_env, env_names;
  for (const auto& [name, value] : env) {
    if (name.rfind(ENV_PREFIX, 0) != 0 || name == "LLAMA_ARG_API_KEY") continue;
    const FlagList tokens = env_tokens(name, value);
    check_user_flags(tokens, "from " + name);
    env_names.push_back(name);
    const FlagList shown = masked(tokens);
    from_env.push_back(name + "=" + (shown == tokens ? value : SECRET_MASK) + " -> " +
                            (tokens.empty() ? "(nothing)" : join(shown, " ")));
    all.insert(all.end(), tokens.begin(), tokens.end());
  }
  return UserFlags(std::move(all), std::move(from_env), std::move(env_names));
}

UserFlags user_flags_from_environment(const FlagList& after_dashdash) {
  return make_user_flags(after_dashdash, env_with_prefix(ENV_PREFIX));
}

namespace {

// The key of canonical form (UserFlags::key) of `options`.
std::string canonical_key(const std::vector<OptionPair>& options) {
  if (options.empty()) return "";
  std::vector<OptionPair> pairs;
  pairs.reserve(options.size());
  for (const auto& [option, value] : options) {
    pairs.emplace_back(canonical_option(option),
                       value && is_secret_option(option) ? std::optional<std::string>(SECRET_MASK) : value);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (const auto& [option, value] : pairs) {
    list.push_back(option);
    if (value) list.push_back(*value);
  }
  return dump_json(list);
}

// Whether `option` (as given) pins a planned setting.
bool pins_a_setting(const std::string& option) {
  const std::string canon = canonical_option(option);
  return std::any_of(PINNABLE.begin(), PINNABLE.end(), [&](const PinnedSetting& s) {
    return std::find(s.user_options.begin(), s.user_options.end(), canon) != s.user_options.end();
  });
}

Pins pins_from(const std::vector<OptionPair>& options) {
  Pins pins;
  for (const auto& [option, value] : options) {
    const std::string canon = canonical_option(option);
    for (const auto& s : PINNABLE) {
      if (std::find(s.user_options.begin(), s.user_options.end(), canon) == s.user_options.end()) continue;
      pins.settings.insert(s.setting);
      pins.given.emplace_back(s.setting, value ? option + " " + *value : option);
    }
    if (!value) continue;
    if (canon == "--ctx-size") pins.ctx = parse_int(trim(*value));
    if (canon == "--cache-type-k" || (canon == "--cache-type-v" && !pins.kv_type)) pins.kv_type = *value;
    if (canon == "--flash-attn") pins.flash_attn = *value;
  }
  for (const LadderAxis axis : LADDER_AXES) {
    if (pins.settings.count(std::string(axis_name(axis)))) pins.axes.insert(axis);
  }
  if (pins.settings.count("tensor-override")) pins.axes.insert(LadderAxis::MoeOffload);
  if (pins.flash_attn) {
    const std::string fa = to_lower(*pins.flash_attn);
    if (fa == "off" || fa == "0" || fa == "false" || fa == "disabled") pins.axes.insert(LadderAxis::KvQuant);
  }
  return pins;
}

}  // namespace

UserFlags::UserFlags(FlagList tokens, std::vector<std::string> from_env, std::vector<std::string> env_names)
    : tokens_(std::move(tokens)),
      from_env_(std::move(from_env)),
      env_names_(std::move(env_names)),
      options_(option_pairs(tokens_)),
      pins_(pins_from(options_)),
      key_(canonical_key(options_)),
      shown_(masked(tokens_)) {}

UserFlags UserFlags::with_upstream(Upstream upstream) const {
  UserFlags out = *this;
  out.upstream_ = std::move(upstream);
  return out;
}

FlagList UserFlags::server_tokens() const {
  if (!upstream_) return tokens_;
  FlagList out;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    const std::string& t = tokens_[i];
    if (t == API_KEY_OPTION || t == API_KEY_FILE_OPTION) {
      ++i;  // and its value
      continue;
    }
    if (t.rfind(std::string(API_KEY_OPTION) + "=", 0) == 0 || t.rfind(std::string(API_KEY_FILE_OPTION) + "=", 0) == 0)
      continue;
    out.push_back(t);
  }
  out.push_back(std::string(API_KEY_FILE_OPTION));
  out.push_back(upstream_->key_file.string());
  return out;
}

std::vector<std::string> UserFlags::dropped_env() const {
  std::vector<std::string> out = env_names_;
  if (upstream_) out.emplace_back("LLAMA_API_KEY");
  return out;
}

FlagList without_pinned(const FlagList& planned, const Pins& pins) {
  std::set<std::string> drop;
  for (const auto& s : PINNABLE) {
    if (pins.settings.count(s.setting)) drop.insert(s.planned.begin(), s.planned.end());
  }
  FlagList out;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (!drop.count(planned[i])) {
      out.push_back(planned[i]);
      continue;
    }
    // --no-mmap stands alone; every other planned option carries a value.
    if (planned[i] != "--no-mmap") ++i;
  }
  return out;
}

std::string flags_with_yours(const FlagList& planned, const UserFlags& user) {
  std::vector<std::string> parts(planned.begin(), planned.end());
  for (const auto& [option, value] : user.options()) {
    std::string text = option;
    if (value) text += " " + (is_secret_option(option) ? std::string(SECRET_MASK) : *value);
    if (pins_a_setting(option)) text += " (yours)";
    parts.push_back(std::move(text));
  }
  return join(parts, " ");
}

std::string host_warning(const UserFlags& user) {
  for (const auto& [option, value] : user.options()) {
    if (option != "--host") continue;
    if (get_env_nonempty("LLAMA_API_KEY") || user.api_key()) return "";
    return "warning: --host " + value.value_or("") +
           " with no LLAMA_API_KEY set and no --api-key given: the model is then open to the network, "
           "without a key";
  }
  return "";
}

Additions UserFlags::additions(std::int64_t ctx) const {
  Additions a;
  bool projector_offloaded = true;
  std::optional<std::string> projector, draft;
  for (const auto& [option, value] : options_) {
    const std::string canon = canonical_option(option);
    if (canon == "--no-mmproj-offload") projector_offloaded = false;
    if (canon == "--mmproj-offload") projector_offloaded = true;
    if (!value) continue;
    if (FILE_OPTIONS.count(canon)) {
      // A named pipe or a device would hang whoever reads it: we for its
      // size, the server at every rung until its boot time-out.
      if (const auto kind = not_regular_kind(*value))
        throw std::invalid_argument(option + " " + *value + ": not a regular file (" + *kind + ")");
    }
    if (canon == "--mmproj") projector = *value;
    if (canon == "--model-draft") draft = *value;
    if (canon == "--parallel") a.slots = parse_int(trim(*value));
  }
  std::error_code ec;
  if (projector && projector_offloaded) {
    const auto bytes = std::filesystem::file_size(*projector, ec);
    if (!ec) {
      const double gb = static_cast<double>(bytes) / 1e9 + MMPROJ_COMPUTE_GB;
      a.gb += gb;
      a.lines.push_back("vision projector: " + fixed2(gb) + " GB counted");
    }
  }
  if (draft) {
    const auto bytes = std::filesystem::file_size(*draft, ec);
    if (!ec) {
      double gb = static_cast<double>(bytes) / 1e9;
      try {
        gb += kv_gb(read_meta(*draft), ctx, 16);
      } catch (const std::exception&) {
        // Unreadable metadata: the weights alone are counted.
      }
      a.gb += gb;
      a.lines.push_back("draft model: " + fixed2(gb) + " GB counted");
    }
  }
  for (const auto& [option, value] : options_) {
    if (option != "--rpc") continue;
    a.lines.push_back("--rpc " + value.value_or("") +
                      ": the memory of the remote servers is not counted; recovery relies on the ladder");
  }
  if (a.slots && *a.slots > 1) {
    // llama-server shares one cache of -c tokens among its slots (a unified
    // KV cache, its default now), unless told otherwise; then each slot gets
    // an equal part.
    const bool split = has_flag(tokens_, "--no-kv-unified") || has_flag(tokens_, "-no-kvu");
    if (split)
      a.lines.push_back("parallel slots: " + std::to_string(*a.slots) + ", each with a context of " +
                        std::to_string(ctx / *a.slots));
    else
      a.lines.push_back("parallel slots: " + std::to_string(*a.slots) + ", sharing one cache of " +
                        std::to_string(ctx) + " tokens (a request may use it all; all requests together too)");
  }
  return a;
}

}  // namespace kelmarin
