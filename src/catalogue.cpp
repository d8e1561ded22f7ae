#include "catalogue.h"

#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "model_files.h"
#include "user_flags.h"
#include "util/json.h"
#include "util/text.h"

namespace kelmarin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HF_REPO_PREFIX = "models--";

// One model file as a folder's walk found it.
struct Found {
  fs::path path;  // as reached from the folder
  fs::path real;  // every link resolved
  const ModelFolder* folder = nullptr;
};


// A hub cache folder "models--owner--repo" as "owner/repo"; "" otherwise.
std::string hub_repo_of(const std::string& folder_name) {
  if (!folder_name.starts_with(HF_REPO_PREFIX)) return "";
  const std::string rest = folder_name.substr(HF_REPO_PREFIX.size());
  const auto sep = rest.find("--");
  if (sep == std::string::npos) return "";
  return rest.substr(0, sep) + "/" + rest.substr(sep + 2);
}

// The repository a file below `folder` belongs to, where the folder's layout
// says it: owner/repo in Kelmarin's library and LM Studio's folders, the
// cache folder's name in the hub's cache.
std::string source_of(const Found& f) {
  const fs::path rel = f.path.lexically_relative(f.folder->path);
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  if (parts.size() < 2) return "";
  if (f.folder->origin == "huggingface" || f.folder->origin == "llama.cpp") return hub_repo_of(parts[0]);
  if ((f.folder->origin == "kelmarin" || f.folder->origin == "lm-studio") && parts.size() >= 3)
    return parts[0] + "/" + parts[1];
  return "";
}

// The folder name that tells apart two models of one stem: the folder the
// file is in, or for the hub's cache (whose folders are snapshot hashes) the
// repository's name.
std::string clash_label(const Found& f) {
  const std::string repo = source_of(f);
  if (!repo.empty() && (f.folder->origin == "huggingface" || f.folder->origin == "llama.cpp"))
    return to_lower(repo.substr(repo.find('/') + 1));
  return to_lower(f.path.parent_path().filename().string());
}

void walk(const ModelFolder& folder, const fs::path& dir, int depth, std::vector<Found>& found,
          std::set<fs::path>& seen, std::vector<std::string>& warnings) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (depth == 0) {
      // Another tool's default folder that is not there: that tool is not in use.
      if (ec == std::errc::no_such_file_or_directory && !folder.named) return;
      warnings.push_back("model folder " + dir.string() + " (" + folder.origin + ") cannot be read: " + ec.message());
    } else {
      warnings.push_back("model folder " + dir.string() + " cannot be read: " + ec.message());
    }
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) warnings.push_back("model folder " + dir.string() + " could not be listed whole: " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    std::error_code type_ec;
    const fs::file_type own = entry.symlink_status(type_ec).type();
    if (own == fs::file_type::directory) {
      if (depth < CATALOGUE_MAX_DEPTH) walk(folder, entry.path(), depth + 1, found, seen, warnings);
      continue;
    }
    if (!is_gguf_name(name)) continue;
    // A link counts for the file it leads to (the hub's snapshots are links
    // into its blobs); a link to a folder is not followed.
    if (entry.status(type_ec).type() != fs::file_type::regular) continue;
    const fs::path real = fs::canonical(entry.path(), type_ec);
    if (type_ec || !seen.insert(real).second) continue;
    found.push_back({entry.path(), real, &folder});
  }
}

// A model of one folder before it is named: its parts (a missing one empty)
// and its projector.
struct Group {
  std::vector<Found> parts;
  std::vector<int> missing;
  std::optional<Found> projector;
};

std::optional<Found> pick_projector(const std::vector<Found>& projectors) {
  if (projectors.empty()) return std::nullopt;
  for (const auto& p : projectors)
    if (names_quant(p.path.filename().string(), "F16")) return p;
  return projectors.front();
}

// The models among the files of one folder.
std::vector<Group> group_folder(const std::vector<Found>& files) {
  std::vector<Found> projectors;
  std::map<std::string, SplitParts<Found>> splits;
  std::vector<Group> groups;
  for (const auto& f : files) {
    const std::string name = f.path.filename().string();
    if (is_projector_name(name)) {
      projectors.push_back(f);
    } else if (const auto split = split_name(name)) {
      const std::string key = to_lower(split->prefix) + "#" + std::to_string(split->count);
      splits[key].count = split->count;
      splits[key].found[split->index] = f;
    } else {
      groups.push_back(Group{{f}, {}, std::nullopt});
    }
  }
  for (const auto& [key, split] : splits) {
    Group g;
    split.order(g.parts, g.missing);
    groups.push_back(std::move(g));
  }
  const auto projector = pick_projector(projectors);
  for (auto& g : groups) g.projector = projector;
  return groups;
}

std::string node_where(const fs::path& file, const toml::source_region& at) {
  return file.string() + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

[[noreturn]] void config_error(const fs::path& file, const toml::source_region& at, const std::string& what) {
  throw ConfigError(node_where(file, at) + ": " + what);
}

ModelSettings read_settings(const fs::path& file, const std::string& key, const toml::table& t) {
  ModelSettings s;
  for (auto&& [field_key, value] : t) {
    const std::string field(field_key.str());
    const auto& at = value.source();
    const std::string where = "models." + quote_literal(key) + "." + field;
    if (field == "alias") {
      const auto* text = value.as_string();
      if (!text || text->get().empty()) config_error(file, at, where + " must be a name (a text)");
      s.alias = text->get();
    } else if (field == "flags") {
      const auto* list = value.as_array();
      if (!list) config_error(file, at, where + " must be a list of texts, such as [\"--jinja\", \"-np\", \"2\"]");
      for (const auto& item : *list) {
        const auto* text = item.as_string();
        if (!text) config_error(file, item.source(), where + " must hold texts only");
        s.flags.push_back(text->get());
      }
      try {
        check_user_flags(s.flags, "in " + where);
      } catch (const std::invalid_argument& e) {
        config_error(file, at, e.what());
      }
    } else if (field == "context") {
      const auto* n = value.as_integer();
      if (!n || n->get() < 0) config_error(file, at, where + " must be a whole number, 0 or more");
      s.context = n->get();
    } else if (field == "ttl") {
      const auto* n = value.as_integer();
      if (!n || n->get() < 0) config_error(file, at, where + " must be a number of seconds, 0 (never) or more");
      s.ttl = std::chrono::seconds(n->get());
    } else if (field == "pinned") {
      const auto* b = value.as_boolean();
      if (!b) config_error(file, at, where + " must be true or false");
      s.pinned = b->get();
    } else {
      config_error(file, field_key.source(),
                   "unknown setting " + quote_literal(field) + " (known: alias, flags, context, ttl, pinned)");
    }
  }
  return s;
}

}  // namespace

std::vector<ModelFolder> model_folders(const Environment& env, const std::vector<fs::path>& extra) {
  const fs::path cache = env.get("XDG_CACHE_HOME").value_or((env.home / ".cache").string());
  const fs::path data = env.get("XDG_DATA_HOME").value_or((env.home / ".local" / "share").string());
  std::vector<ModelFolder> folders;
  folders.push_back({data / "kelmarin" / "models", "kelmarin", false});
  folders.push_back({env.get("LLAMA_CACHE").value_or((cache / "llama.cpp").string()), "llama.cpp", false});
  fs::path hub;
  if (auto v = env.get("HF_HUB_CACHE"))
    hub = *v;
  else if (auto home = env.get("HF_HOME"))
    hub = fs::path(*home) / "hub";
  else
    hub = cache / "huggingface" / "hub";
  folders.push_back({hub, "huggingface", false});
  folders.push_back({env.home / ".lmstudio" / "models", "lm-studio", false});
  folders.push_back({cache / "lm-studio" / "models", "lm-studio", false});
  for (const auto& dir : extra) folders.push_back({dir, "models-dir", true});
  return folders;
}

fs::path models_config_path(const Environment& env) {
  const fs::path base = env.get("XDG_CONFIG_HOME").value_or((env.home / ".config").string());
  return base / "kelmarin" / "models.toml";
}

std::optional<std::map<std::string, ConfigEntry>> read_models_config(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  toml::table doc;
  try {
    doc = toml::parse(text.str(), path.string());
  } catch (const toml::parse_error& e) {
    config_error(path, e.source(), std::string(e.description()));
  }
  std::map<std::string, ConfigEntry> out;
  for (auto&& [key, value] : doc) {
    if (key.str() != "models") {
      config_error(path, key.source(), "unknown section " + quote_literal(std::string(key.str())) +
                                           " (the file holds [models.\"NAME\"] tables)");
    }
    const auto* models = value.as_table();
    if (!models) config_error(path, value.source(), "models must be a table of [models.\"NAME\"] tables");
    for (auto&& [name_key, entry] : *models) {
      const std::string name(name_key.str());
      const auto* table = entry.as_table();
      if (!table) config_error(path, entry.source(), "models." + quote_literal(name) + " must be a table");
      out[name] = ConfigEntry{read_settings(path, name, *table), static_cast<int>(name_key.source().begin.line)};
    }
  }
  return out;
}

const CatalogueEntry* find_entry(const CatalogueSnapshot& snapshot, const std::string& name) {
  for (const auto& e : snapshot.entries)
    if (e.name == name || (e.settings.alias && *e.settings.alias == name)) return &e;
  for (const auto& e : snapshot.entries)
    if (!e.parts.empty() && e.parts.front() == fs::path(name)) return &e;
  return nullptr;
}

Catalogue::Catalogue(CatalogueOptions options) : options_(std::move(options)) {
  if (!options_.read_meta) options_.read_meta = [](const std::string& path) { return read_meta(path); };
}

std::size_t Catalogue::metadata_reads() const {
  MutexLock lock(&mu_);
  return reads_;
}

CatalogueSnapshot Catalogue::snapshot() const { return *shared_snapshot(); }

std::shared_ptr<const CatalogueSnapshot> Catalogue::shared_snapshot() const {
  MutexLock lock(&mu_);
  return last_;
}

const Catalogue::Cached& Catalogue::metadata(const fs::path& real) {
  std::error_code ec;
  const auto size = fs::file_size(real, ec);
  const auto mtime = fs::last_write_time(real, ec);
  auto it = cache_.find(real);
  if (it != cache_.end() && it->second.size == size && it->second.mtime == mtime) return it->second;
  Cached c;
  c.size = size;
  c.mtime = mtime;
  ++reads_;
  try {
    c.meta = options_.read_meta(real.string());
  } catch (const std::exception& e) {
    c.error = e.what();
  }
  return cache_[real] = std::move(c);
}

void Catalogue::load_config(std::vector<std::string>& warnings) {
  if (!options_.config_file) return;
  std::error_code ec;
  const auto mtime = fs::last_write_time(*options_.config_file, ec);
  const std::optional<fs::file_time_type> now = ec ? std::nullopt : std::optional(mtime);
  if (config_loaded_ && now == config_mtime_) return;
  try {
    config_ = read_models_config(*options_.config_file);
    config_mtime_ = now;
  } catch (const ConfigError& e) {
    // Refused at the start; later, the settings read before stay.
    if (!config_loaded_) throw;
    warnings.push_back(std::string(e.what()) + " (the settings read before stay)");
    config_mtime_ = now;
  }
  config_loaded_ = true;
}

CatalogueSnapshot Catalogue::rescan() {
  MutexLock lock(&mu_);
  CatalogueSnapshot snap;
  load_config(snap.warnings);

  std::vector<Found> found;
  std::set<fs::path> seen;
  for (const auto& folder : options_.folders) walk(folder, folder.path, 0, found, seen, snap.warnings);
  // The store's models that no folder holds, each with what lies beside it.
  static const ModelFolder STORE{"", "store", false};
  for (const auto& path : options_.remembered) {
    std::error_code ec;
    if (fs::status(path, ec).type() != fs::file_type::regular) continue;
    const fs::path real = fs::canonical(path, ec);
    if (ec || seen.count(real)) continue;
    std::vector<Found> beside;
    std::set<fs::path> beside_seen = seen;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!is_gguf_name(it->path().filename().string()) || it->status(type_ec).type() != fs::file_type::regular)
        continue;
      const fs::path r = fs::canonical(it->path(), type_ec);
      if (!type_ec && beside_seen.insert(r).second) beside.push_back({it->path(), r, &STORE});
    }
    for (auto& g : group_folder(beside)) {
      const bool mine = std::any_of(g.parts.begin(), g.parts.end(), [&](const Found& p) { return p.real == real; });
      if (!mine) continue;
      for (const auto& p : g.parts) {
        seen.insert(p.real);
        found.push_back(p);
      }
    }
  }

  // By folder, then into models.
  std::map<fs::path, std::vector<Found>> by_folder;
  std::vector<fs::path> folder_order;
  for (const auto& f : found) {
    const fs::path dir = f.path.parent_path();
    if (!by_folder.count(dir)) folder_order.push_back(dir);
    by_folder[dir].push_back(f);
  }
  std::vector<CatalogueEntry> entries;
  std::vector<std::string> labels;
  std::set<fs::path> live;
  for (const auto& dir : folder_order) {
    for (auto& g : group_folder(by_folder[dir])) {
      CatalogueEntry e;
      const Found& first = g.parts.front();
      e.origin = first.folder->origin;
      e.source = source_of(first);
      for (const auto& p : g.parts) e.parts.push_back(p.path);
      if (g.projector) e.projector = g.projector->path;
      std::error_code ec;
      for (const auto& p : g.parts) {
        const auto size = fs::file_size(p.real, ec);
        if (!ec) e.size_bytes += static_cast<std::int64_t>(size);
      }
      const std::string file_name = first.path.filename().string();
      e.name = to_lower(model_stem(file_name));
      if (!g.missing.empty()) {
        const auto split = split_name(file_name);
        std::vector<std::string> numbers;
        for (int i : g.missing) numbers.push_back(std::to_string(i));
        e.unusable = std::string(g.missing.size() == 1 ? "part " : "parts ") + join(numbers, ", ") + " of " +
                     std::to_string(split ? split->count : 0) + " missing";
      }
      if (g.missing.empty() || g.missing.front() != 1) {
        live.insert(first.real);
        const Cached& c = metadata(first.real);
        if (c.meta) {
          e.meta = *c.meta;
          e.meta->path = first.path.string();
          e.meta->size_bytes = e.size_bytes;
          e.meta->size_gb = round_to(static_cast<double>(e.size_bytes) / 1e9, 2);
        } else if (e.unusable.empty()) {
          e.unusable = c.error;
        }
      }
      labels.push_back(clash_label(first));
      entries.push_back(std::move(e));
    }
  }
  // Files gone since the last scan are forgotten.
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (live.count(it->first))
      ++it;
    else
      it = cache_.erase(it);
  }

  // Names: a clash takes the folder's name as a prefix, then a number.
  std::map<std::string, int> stems;
  for (const auto& e : entries) ++stems[e.name];
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (stems[entries[i].name] > 1) entries[i].name = labels[i] + "/" + entries[i].name;
  std::map<std::string, int> taken;
  for (auto& e : entries) {
    const int n = ++taken[e.name];
    if (n > 1) e.name += "-" + std::to_string(n);
  }
  std::sort(entries.begin(), entries.end(), [](const CatalogueEntry& a, const CatalogueEntry& b) { return a.name < b.name; });
  snap.entries = std::move(entries);

  // Settings from the configuration file.
  if (config_) {
    std::set<std::string> names;
    for (const auto& e : snap.entries) names.insert(e.name);
    // In the file's order: of two entries that claim one alias, the first keeps it.
    std::vector<std::pair<std::string, ConfigEntry>> in_order(config_->begin(), config_->end());
    std::stable_sort(in_order.begin(), in_order.end(),
                     [](const auto& a, const auto& b) { return a.second.line < b.second.line; });
    for (const auto& [key, entry] : in_order) {
      CatalogueEntry* target = nullptr;
      for (auto& e : snap.entries)
        if (e.name == key || (!e.parts.empty() && e.parts.front() == fs::path(key))) target = &e;
      const std::string where = options_.config_file->string() + ":" + std::to_string(entry.line);
      if (!target) {
        snap.warnings.push_back(where + ": no model named " + quote_literal(key) +
                                " in the catalogue; its settings are not used");
        continue;
      }
      target->settings = entry.settings;
      if (entry.settings.alias) {
        if (!names.insert(*entry.settings.alias).second) {
          snap.warnings.push_back(where + ": the alias " + quote_literal(*entry.settings.alias) + " of " +
                                  target->name + " is already a model's name or alias; it is not used");
          target->settings.alias.reset();
        }
      }
    }
  }
  last_ = std::make_shared<const CatalogueSnapshot>(snap);
  return snap;
}

}  // namespace kelmarin
