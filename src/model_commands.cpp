#include "model_commands.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "hub.h"
#include "model_files.h"
#include "plan_machine.h"
#include "store.h"
#include "user_flags.h"
#include "util/environment.h"
#include "util/host.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace kelmarin {

namespace fs = std::filesystem;

namespace {

const char* const PROGRAM = "kelmarin";
// Remembered model files the catalogue takes from the store at most.
constexpr std::size_t REMEMBERED_MODELS_LIMIT = 10000;
// A pipe gets a progress line each time this share of a file is in.
constexpr std::uint64_t PIPE_STEPS = 20;  // 5 %
// Without a known size, a pipe gets a progress line this often.
constexpr std::uint64_t PIPE_UNSIZED_STEP_BYTES = 256ull << 20;

class CommandUsage : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The arguments of one command: its switches, its options that take a value
// (as the next word or after "="), and its words.
struct Parsed {
  std::set<std::string> switches;
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> words;
};

Parsed parse_args(const std::vector<std::string>& args, const std::set<std::string>& switches,
                  const std::set<std::string>& valued) {
  Parsed p;
  bool only_words = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_words || a.size() < 2 || a[0] != '-') {
      p.words.push_back(a);
      continue;
    }
    if (a == "--") {
      only_words = true;
      continue;
    }
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    if (switches.count(name) && eq == std::string::npos) {
      p.switches.insert(name);
    } else if (valued.count(name)) {
      if (eq != std::string::npos) {
        p.values[name].push_back(a.substr(eq + 1));
      } else {
        if (i + 1 >= args.size()) throw CommandUsage("argument " + name + ": expected one argument");
        p.values[name].push_back(args[++i]);
      }
    } else {
      throw CommandUsage("unrecognised option " + quote_literal(a));
    }
  }
  return p;
}

int command_usage_error(const std::string& usage, const std::string& message) {
  std::cerr << "Usage: " << usage << "\n" << PROGRAM << ": error: " << message << "\n";
  return 2;
}

int command_failed(const std::string& message) {
  std::cout.flush();
  std::cerr << PROGRAM << ": error: " << message << "\n";
  return 1;
}

// ---- pull ------------------------------------------------------------------

const char* const PULL_USAGE = "kelmarin pull REF [--mmproj] [--sha256 HEX]";
const char* const MODELS_USAGE = "kelmarin models [--json] [--ctx N] [--models-dir DIR]...";
const char* const RM_USAGE = "kelmarin rm NAME [--models-dir DIR]...";

// Interrupts of a pull: the first ends the transfer (the pull sees it and
// keeps its part); a second ends the program at once.
std::shared_ptr<InterruptEvent>& pull_interrupt() {
  static auto* event = new std::shared_ptr<InterruptEvent>(std::make_shared<InterruptEvent>());
  return *event;
}

std::optional<std::size_t> ask_which(const std::string& repo_id, const std::vector<RepoModel>& models) {
  std::cout << repo_id << " holds " << models.size() << " models:\n";
  for (std::size_t i = 0; i < models.size(); ++i)
    std::cout << "  " << (i + 1) << ") " << models[i].name << "  (" << format_gb(models[i].size()) << ")\n";
  std::cout << "Which one? [1-" << models.size() << "] " << std::flush;
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  const auto n = parse_int(trim(line));
  if (!n || *n < 1 || static_cast<std::size_t>(*n) > models.size()) return std::nullopt;
  return static_cast<std::size_t>(*n - 1);
}

// ---- models ----------------------------------------------------------------

std::optional<std::int64_t> gpu_layer_value(const std::optional<std::string>& value, std::int64_t layers) {
  if (!value) return std::nullopt;
  const std::string v = to_lower(trim(*value));
  if (v == "all" || v == "auto") return layers;
  return parse_int(v);
}

std::string quant_of(const CatalogueEntry& e) {
  if (e.meta && e.meta->quant) {
    if (auto name = file_type_name(*e.meta->quant)) return *name;
  }
  if (!e.parts.empty()) {
    if (auto name = quant_in_name(e.parts.front().filename().string())) return *name;
  }
  return "";
}

struct Listing {
  CatalogueSnapshot snapshot;
  fs::path library;
};

Listing scan(const std::vector<std::string>& dirs) {
  const Environment env = Environment::current();
  std::vector<fs::path> extra(dirs.begin(), dirs.end());
  CatalogueOptions options;
  options.folders = model_folders(env, extra);
  options.config_file = models_config_path(env);
  std::vector<std::string> warnings;
  try {
    for (const auto& m : ConfigStore::open_read_only(DB_PATH()).recent_models(REMEMBERED_MODELS_LIMIT))
      options.remembered.push_back(m.path);
  } catch (const std::exception& e) {
    warnings.push_back(std::string("the remembered models are not listed: ") + e.what());
  }
  Catalogue catalogue(std::move(options));
  Listing listing{catalogue.rescan(), library_dir(env)};
  listing.snapshot.warnings.insert(listing.snapshot.warnings.end(), warnings.begin(), warnings.end());
  return listing;
}

std::string boot_text(const LastBoot& b) {
  std::string how = b.phase == "watchdog" ? "after a watchdog restart"
                    : b.rung            ? (*b.rung == 0 ? "rung 0 (as planned)"
                                                        : "rung " + std::to_string(*b.rung) + " (" +
                                                              std::to_string(*b.rung) + " step" +
                                                              (*b.rung == 1 ? "" : "s") + " down the ladder)")
                                        : std::string("rung unknown");
  return b.record.created_at + ", " + how + ": " + join(b.record.flags, " ") + "  (asked ctx " +
         std::to_string(b.record.want_ctx) + ", booted " + std::to_string(b.record.hits + 1) + " time" +
         (b.record.hits == 0 ? "" : "s") + ")";
}

Json boot_json(const LastBoot& b) {
  Json j = Json::object();
  j["created_at"] = b.record.created_at;
  j["flags"] = b.record.flags;
  j["want_ctx"] = b.record.want_ctx;
  j["phase"] = b.phase;
  j["rung"] = b.rung ? Json(*b.rung) : Json(nullptr);
  j["hits"] = b.record.hits;
  return j;
}

std::string pad(const std::string& s, std::size_t width) {
  return s + std::string(width - std::min(width, s.size()) + 2, ' ');
}

}  // namespace

std::string model_commands_usage() {
  return std::string("  or:  ") + PULL_USAGE + "\n  or:  " + MODELS_USAGE + "\n  or:  " + RM_USAGE + "\n";
}

std::string fit_verdict(const ModelMeta& meta, const GpuInfo& gpu, std::int64_t ctx, const FlagList& user_flags,
                        std::optional<double> ram_gb) {
  const UserFlags user(user_flags);
  const auto [flags, why] = plan_with_user(meta, gpu, ctx, user, ram_gb);
  const std::int64_t layers = meta.n_layers > 0 ? meta.n_layers : 32;
  if (gpu.vendor == "CPU") {
    const double need = meta.size_gb + why.kv_cache.gb + RESERVE_GB;
    if (ram_gb && need > *ram_gb) return "does not fit";
    return "CPU only";
  }
  // The plan's layer counts, or the user's where the user set them.
  std::optional<std::string> ngl_text, ncmoe_text;
  for (const auto& [option, value] : option_pairs(flags)) {
    if (canonical_option(option) == "--n-gpu-layers") ngl_text = value;
    if (canonical_option(option) == "--n-cpu-moe") ncmoe_text = value;
  }
  for (const auto& [option, value] : user.options()) {
    if (canonical_option(option) == "--n-gpu-layers") ngl_text = value;
    if (canonical_option(option) == "--n-cpu-moe") ncmoe_text = value;
  }
  std::int64_t on_gpu = std::min(gpu_layer_value(ngl_text, layers).value_or(layers), layers);
  if (const auto ncmoe = gpu_layer_value(ncmoe_text, layers)) on_gpu = std::min(on_gpu, layers - *ncmoe);
  if (on_gpu <= 0) return ram_gb && meta.size_gb + RESERVE_GB > *ram_gb ? "does not fit" : "CPU only";
  if (on_gpu >= layers) return "fits on the GPU";
  if (ram_gb && cpu_share_gb(meta, flags) > *ram_gb) return "does not fit";
  return "partial offload (" + std::to_string(on_gpu) + " of " + std::to_string(layers) + " layers)";
}

void PullPrinter::operator()(const PullEvent& e) {
  const std::string text = pull_event_text(e);
  if (e.kind == PullEvent::Kind::Progress) {
    if (terminal_) {
      out_ << "\r\x1b[K" << text << std::flush;
      line_open_ = true;
      return;
    }
    const std::uint64_t step = e.total && *e.total > 0 ? e.done * PIPE_STEPS / *e.total
                                                        : e.done / PIPE_UNSIZED_STEP_BYTES;
    auto [it, fresh] = shown_step_.emplace(e.file, step);
    if (!fresh && step <= it->second) return;
    it->second = step;
    out_ << text << std::endl;
    return;
  }
  if (e.kind == PullEvent::Kind::Start) {
    // A resumed file's first line is the step it resumes in.
    shown_step_[e.file] = e.total && *e.total > 0 ? e.done * PIPE_STEPS / *e.total : e.done / PIPE_UNSIZED_STEP_BYTES;
  }
  finish();
  out_ << text << std::endl;
}

void PullPrinter::finish() {
  if (!line_open_) return;
  out_ << "\r\x1b[K" << std::flush;
  line_open_ = false;
}

int pull_cmd(const std::vector<std::string>& args) {
  Parsed p;
  try {
    p = parse_args(args, {"--mmproj"}, {"--sha256"});
    if (p.words.size() != 1) throw CommandUsage(p.words.empty() ? "the model reference is missing" : "one model at a time");
  } catch (const CommandUsage& e) {
    return command_usage_error(PULL_USAGE, e.what());
  }
  const std::string ref = p.words.front();
  watch_interrupts(pull_interrupt(), [](Interrupt interrupt, bool first) {
    if (!first) exit_now(exit_status(interrupt));
  });
  const Environment env = Environment::current();
  PullPrinter printer(std::cout, stdout_is_terminal());
  PullOptions o;
  o.library = library_dir(env);
  o.hub = hub_settings(env);
  o.mmproj = p.switches.count("--mmproj") > 0;
  if (p.values.count("--sha256")) o.sha256 = p.values["--sha256"].back();
  o.progress = [&printer](const PullEvent& e) { printer(e); };
  const auto event = pull_interrupt();
  o.cancelled = [event] { return event->raised().has_value(); };
  o.wait = [event](std::chrono::milliseconds delay) { return event->wait_for(delay); };
  if (stdin_is_terminal() && stdout_is_terminal()) {
    o.choose = [&](const std::vector<RepoModel>& models) {
      printer.finish();
      const ModelRef parsed = parse_model_ref(ref);
      return ask_which(parsed.owner + "/" + parsed.repo, models);
    };
  }
  try {
    const PullResult r = pull_model(ref, o);
    printer.finish();
    if (r.offline) std::cout << "already in the library, verified; nothing was downloaded\n";
    std::cout << "model: " << r.model.front().string();
    if (r.model.size() > 1) std::cout << "  (" << r.model.size() << " parts)";
    std::cout << "\n";
    if (r.projector) std::cout << "projector: " << r.projector->string() << "\n";
    std::cout << std::flush;
    return 0;
  } catch (const PullCancelled& e) {
    printer.finish();
    std::cout.flush();
    std::cerr << PROGRAM << ": " << e.what() << "\n";
    return exit_status(event->raised().value_or(Interrupt::Interactive));
  } catch (const std::invalid_argument& e) {
    printer.finish();
    return command_usage_error(PULL_USAGE, e.what());
  } catch (const std::exception& e) {
    printer.finish();
    return command_failed(e.what());
  }
}

int models_cmd(const std::vector<std::string>& args) {
  Parsed p;
  std::optional<std::int64_t> ctx;
  try {
    p = parse_args(args, {"--json"}, {"--ctx", "--models-dir"});
    if (!p.words.empty()) throw CommandUsage("unrecognised argument " + quote_literal(p.words.front()));
    if (p.values.count("--ctx")) {
      ctx = parse_int(trim(p.values["--ctx"].back()));
      if (!ctx || *ctx < 0) throw CommandUsage("argument --ctx: a whole number, 0 or more");
    }
  } catch (const CommandUsage& e) {
    return command_usage_error(MODELS_USAGE, e.what());
  }
  try {
    const Listing listing = scan(p.values["--models-dir"]);
    const GpuInfo gpu = detect();
    const std::optional<double> ram = available_ram_gb();
    std::map<std::string, LastBoot> boots;
    std::vector<std::string> warnings = listing.snapshot.warnings;
    try {
      boots = ConfigStore::open_read_only(DB_PATH()).last_boots(machine_fingerprint(gpu));
    } catch (const std::exception& e) {
      warnings.push_back(std::string("the last boots are not shown: ") + e.what());
    }

    // Disk use counts each file once, however many entries or links reach it.
    std::set<fs::path> counted;
    std::uint64_t total = 0, in_library = 0;
    Json models = Json::array();
    struct Row {
      std::vector<std::string> cells;
      std::vector<std::string> lines;
    };
    std::vector<Row> rows;
    for (const auto& e : listing.snapshot.entries) {
      std::vector<fs::path> files = e.parts;
      if (e.projector) files.push_back(*e.projector);
      for (const auto& f : files) {
        std::error_code ec;
        const fs::path real = fs::canonical(f, ec);
        if (ec || !counted.insert(real).second) continue;
        const auto size = fs::file_size(real, ec);
        if (ec) continue;
        total += size;
        if (inside_library(f, listing.library)) in_library += size;
      }
      std::optional<LastBoot> boot;
      if (e.usable()) {
        try {
          if (const auto it = boots.find(model_hash(e.parts.front())); it != boots.end()) boot = it->second;
        } catch (const std::exception&) {
        }
      }
      const std::int64_t want = ctx.value_or(e.settings.context.value_or(DEFAULT_CTX));
      const std::string verdict = e.usable() && e.meta ? fit_verdict(*e.meta, gpu, want, e.settings.flags, ram) : "";
      const std::string quant = quant_of(e);

      Json j = Json::object();
      j["name"] = e.name;
      j["path"] = e.parts.front().string();
      Json parts = Json::array();
      for (const auto& part : e.parts) parts.push_back(part.string());
      j["parts"] = parts;
      j["projector"] = e.projector ? Json(e.projector->string()) : Json(nullptr);
      j["size_bytes"] = e.size_bytes;
      j["size_gb"] = round_to(static_cast<double>(e.size_bytes) / 1e9, 2);
      j["quant"] = quant.empty() ? Json(nullptr) : Json(quant);
      j["arch"] = e.meta && e.meta->arch ? Json(*e.meta->arch) : Json(nullptr);
      j["n_ctx_train"] = e.meta ? Json(e.meta->n_ctx_train) : Json(nullptr);
      j["origin"] = e.origin;
      j["source"] = e.source.empty() ? Json(nullptr) : Json(e.source);
      j["alias"] = e.settings.alias ? Json(*e.settings.alias) : Json(nullptr);
      j["usable"] = e.usable();
      j["unusable"] = e.usable() ? Json(nullptr) : Json(e.unusable);
      j["verdict"] = verdict.empty() ? Json(nullptr) : Json(verdict);
      j["last_boot"] = boot ? boot_json(*boot) : Json(nullptr);
      models.push_back(j);

      Row row;
      row.cells = {e.name,
                   format_gb(static_cast<std::uint64_t>(e.size_bytes)),
                   quant.empty() ? "-" : quant,
                   e.meta && e.meta->arch ? *e.meta->arch : "-",
                   e.meta && e.meta->n_ctx_train ? std::to_string(e.meta->n_ctx_train) : "-",
                   e.usable() ? verdict : "unusable: " + e.unusable};
      row.lines.push_back("from " + e.origin + (e.source.empty() ? "" : " (" + e.source + ")") + ": " +
                          e.parts.front().string() +
                          (e.parts.size() > 1 ? " (and " + std::to_string(e.parts.size() - 1) + " more part" +
                                                    (e.parts.size() > 2 ? "s)" : ")")
                                              : ""));
      if (e.projector) row.lines.push_back("projector: " + e.projector->string());
      if (e.settings.alias) row.lines.push_back("alias: " + *e.settings.alias);
      if (e.usable()) row.lines.push_back("last boot: " + (boot ? boot_text(*boot) : std::string("never on this machine")));
      rows.push_back(std::move(row));
    }

    if (p.switches.count("--json")) {
      Json doc = Json::object();
      doc["gpu"] = to_json(gpu);
      doc["ram_gb"] = ram ? Json(*ram) : Json(nullptr);
      doc["models"] = models;
      doc["total_bytes"] = total;
      doc["library_bytes"] = in_library;
      doc["library"] = listing.library.string();
      doc["warnings"] = warnings;
      std::cout << dump_json(doc, 2) << std::endl;
      return 0;
    }
    std::cout << "GPU: " << gpu.name << "  (" << gpu.vendor << ", " << format_real(gpu.free_gb) << "/"
              << format_real(gpu.total_gb) << " GB free, " << gpu.source << ")";
    if (ram) std::cout << "; RAM " << format_real(*ram) << " GB available (measured)";
    std::cout << "\n\n";
    if (rows.empty()) {
      std::cout << "(no models: pull one with `kelmarin pull owner/repo:QUANT`, or add a folder with "
                   "--models-dir)\n";
    } else {
      const std::vector<std::string> head = {"NAME", "SIZE", "QUANT", "ARCH", "CONTEXT", "VERDICT"};
      std::vector<std::size_t> width(head.size());
      for (std::size_t c = 0; c < head.size(); ++c) {
        width[c] = head[c].size();
        for (const auto& r : rows) width[c] = std::max(width[c], r.cells[c].size());
      }
      std::string line;
      for (std::size_t c = 0; c + 1 < head.size(); ++c) line += pad(head[c], width[c]);
      std::cout << line << head.back() << "\n";
      for (const auto& r : rows) {
        line.clear();
        for (std::size_t c = 0; c + 1 < r.cells.size(); ++c) line += pad(r.cells[c], width[c]);
        std::cout << line << r.cells.back() << "\n";
        for (const auto& l : r.lines) std::cout << "    " << l << "\n";
      }
    }
    std::cout << "\n"
              << rows.size() << " model" << (rows.size() == 1 ? "" : "s") << ", " << format_gb(total)
              << " on disk (" << format_gb(in_library) << " in Kelmarin's library, " << listing.library.string()
              << ")\n";
    for (const auto& w : warnings) std::cout << "warning: " << w << "\n";
    std::cout << std::flush;
    return 0;
  } catch (const std::exception& e) {
    return command_failed(e.what());
  }
}

int rm_cmd(const std::vector<std::string>& args) {
  Parsed p;
  try {
    p = parse_args(args, {}, {"--models-dir"});
    if (p.words.size() != 1) throw CommandUsage(p.words.empty() ? "the model's name is missing" : "one model at a time");
  } catch (const CommandUsage& e) {
    return command_usage_error(RM_USAGE, e.what());
  }
  try {
    const Listing listing = scan(p.values["--models-dir"]);
    const std::string& name = p.words.front();
    const CatalogueEntry* entry = find_entry(listing.snapshot, name);
    if (!entry) return command_failed("no model named " + quote_literal(name) + "; `kelmarin models` lists them");
    const bool ours = std::all_of(entry->parts.begin(), entry->parts.end(),
                                  [&](const fs::path& f) { return inside_library(f, listing.library); });
    if (!ours) {
      return command_failed(entry->name + " is in " + entry->origin + "'s folder (" +
                            entry->parts.front().parent_path().string() +
                            "); Kelmarin removes only the models it pulled: remove it with the tool that put it there");
    }
    std::vector<fs::path> files = entry->parts;
    // The projector goes too when no other model beside it uses it.
    if (entry->projector && inside_library(*entry->projector, listing.library)) {
      const bool shared = std::any_of(listing.snapshot.entries.begin(), listing.snapshot.entries.end(),
                                      [&](const CatalogueEntry& other) {
                                        return &other != entry && other.projector == entry->projector;
                                      });
      if (!shared) files.push_back(*entry->projector);
    }
    const std::uint64_t freed = remove_from_library(files, listing.library);
    std::cout << "removed " << entry->name << ": " << files.size() << " file" << (files.size() == 1 ? "" : "s")
              << ", " << format_gb(freed) << " freed" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    return command_failed(e.what());
  }
}

}  // namespace kelmarin
