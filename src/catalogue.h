// The catalogue: every GGUF model on this machine that Kelmarin can serve,
// found where models are kept and read in place, never copied.
//
// Folders, in this order (model_folders):
//   - Kelmarin's library ($XDG_DATA_HOME/kelmarin/models);
//   - llama.cpp's cache ($LLAMA_CACHE, else $XDG_CACHE_HOME/llama.cpp, else
//     ~/.cache/llama.cpp);
//   - the Hugging Face hub's cache ($HF_HUB_CACHE, else $HF_HOME/hub, else
//     $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub), whose
//     snapshots are links into its blobs;
//   - LM Studio's models (~/.lmstudio/models, ~/.cache/lm-studio/models);
//   - the folders given with --models-dir;
// plus the model files the configuration store remembers, wherever they are.
//
// Each folder is walked to any depth, into neither hidden folders (".*")
// nor links to folders; a file, or a link to a file, whose name ends in
// ".gguf" is a model file. A file reached twice (a link and its target, two
// snapshots of one blob) is listed once, under the first folder.
//
// Entries: one per model. A split model ("-00001-of-00003.gguf") is one entry
// whose parts are all its files; a projector ("mmproj*.gguf") is attached to
// the models beside it (in the same folder) and is not an entry of its own.
// Names: the file's stem in lower case (model_stem); when two entries would
// share a name, each takes the name of the folder it is in as a prefix
// ("folder/stem"; for the hub's cache the repository's name, not the
// snapshot's hash), and a clash that remains gets "-2", "-3", ... in folder
// order.
//
// A file that cannot be read as a model (not a GGUF file, truncated, a split
// model with a part missing) is an entry marked unusable with the reason. A
// missing or unreadable folder is a warning, except a default folder of
// another tool that is simply not there (that tool is not installed).
//
// The optional configuration file ($XDG_CONFIG_HOME/kelmarin/models.toml,
// else ~/.config/kelmarin/models.toml) gives settings per model:
//   [models."NAME"]        the model's name, alias or file path
//   alias = "qwen"         another name it answers to
//   flags = ["--jinja"]    llama-server flags of the user's own
//   context = 16384        the context length asked for
//   ttl = 600              seconds idle before it is unloaded; 0: never
//   pinned = true          never unloaded
// A file that is not TOML, or has an unknown key or a value of the wrong kind,
// is refused with its line and column (ConfigError); an entry that names no
// model in the catalogue is a warning, and the rest apply.
//
// Rescanning is cheap: the folders are listed again, and a file's metadata is
// read again only when the file is new or its size or modification time
// changed. The configuration file is read again when its modification time
// changed; a file that has become wrong then is a warning, and the settings
// read before stay.
//
// Threads: a Catalogue may be used from any thread; rescan() and snapshot()
// are serialised by its mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gguf.h"
#include "plan.h"
#include "util/environment.h"
#include "util/mutex.h"

namespace kelmarin {

// A folder's walk stops this deep below it.
inline constexpr int CATALOGUE_MAX_DEPTH = 12;

// Where a model was found.
struct ModelFolder {
  std::filesystem::path path;
  std::string origin;     // "kelmarin", "llama.cpp", "huggingface", "lm-studio", "models-dir"
  bool named = false;     // given by the user: its absence is a warning too
};

// The folders of the catalogue, in order, for `env`, with `extra` (from
// --models-dir) last.
std::vector<ModelFolder> model_folders(const Environment& env, const std::vector<std::filesystem::path>& extra = {});

// $XDG_CONFIG_HOME/kelmarin/models.toml, else ~/.config/kelmarin/models.toml.
std::filesystem::path models_config_path(const Environment& env);

// What the configuration file says of one model.
struct ModelSettings {
  std::optional<std::string> alias;
  FlagList flags;
  std::optional<std::int64_t> context;
  std::optional<std::chrono::seconds> ttl;  // 0: never unloaded for idleness
  bool pinned = false;
};

// A configuration file that cannot be used: "{file}:{line}:{column}: {what}".
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings of the configuration file at `path` by the key each entry
// gives (a name, alias or path), each with the line it stands on. Nothing
// when the file does not exist. Throws ConfigError.
struct ConfigEntry {
  ModelSettings settings;
  int line = 0;
};
std::optional<std::map<std::string, ConfigEntry>> read_models_config(const std::filesystem::path& path);

struct CatalogueEntry {
  std::string name;
  std::vector<std::filesystem::path> parts;        // the model's files in order; the first is the one to load
  std::optional<std::filesystem::path> projector;  // an mmproj file beside it
  std::string origin;                              // the folder's origin, or "store"
  std::string source;                              // the repository ("owner/repo") where the folder says it
  std::int64_t size_bytes = 0;                     // all parts
  std::optional<ModelMeta> meta;                   // of the first part, size_bytes/size_gb of all parts
  std::string unusable;                            // why it cannot be served; "" when it can
  ModelSettings settings;                          // from the configuration file
  bool usable() const { return unusable.empty(); }
};

struct CatalogueSnapshot {
  std::vector<CatalogueEntry> entries;  // by name
  std::vector<std::string> warnings;
};

// The entry `name` names: its name, its alias, or the path of its first
// part; nothing when none does.
const CatalogueEntry* find_entry(const CatalogueSnapshot& snapshot, const std::string& name);

struct CatalogueOptions {
  std::vector<ModelFolder> folders;
  // Model files remembered elsewhere (the configuration store); those not in
  // a folder above are listed with origin "store". Missing ones are left out.
  std::vector<std::filesystem::path> remembered;
  std::optional<std::filesystem::path> config_file;
  // Reads a model's metadata; read_meta unless a test puts another here.
  std::function<ModelMeta(const std::string& path)> read_meta;
};

class Catalogue {
 public:
  // Reads nothing yet; the first rescan() does. The configuration file is
  // checked there: a wrong one throws ConfigError from the first rescan().
  explicit Catalogue(CatalogueOptions options);

  // Walks the folders again and returns the catalogue as it is now.
  CatalogueSnapshot rescan();

  // The catalogue as the last rescan() left it.
  CatalogueSnapshot snapshot() const;
  // The same, shared instead of copied: for readers on every request.
  std::shared_ptr<const CatalogueSnapshot> shared_snapshot() const;

  // How many files' metadata were read since construction.
  std::size_t metadata_reads() const;

 private:
  struct Cached {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::optional<ModelMeta> meta;
    std::string error;
  };
  const Cached& metadata(const std::filesystem::path& path) REQUIRES(mu_);
  void load_config(std::vector<std::string>& warnings) REQUIRES(mu_);

  CatalogueOptions options_;
  mutable Mutex mu_;
  std::map<std::filesystem::path, Cached> cache_ GUARDED_BY(mu_);  // by the file's resolved path
  std::optional<std::map<std::string, ConfigEntry>> config_ GUARDED_BY(mu_);
  std::optional<std::filesystem::file_time_type> config_mtime_ GUARDED_BY(mu_);
  bool config_loaded_ GUARDED_BY(mu_) = false;
  std::shared_ptr<const CatalogueSnapshot> last_ GUARDED_BY(mu_) = std::make_shared<const CatalogueSnapshot>();
  std::size_t reads_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelmarin
