// The configuration store: an append-only SQLite memory of the llama-server
// configurations that booted, filed under (machine, model file, requested
// context, the user's flags), and a log of runtime events.
//
//   const ConfigStore store = ConfigStore::open(DB_PATH());
//   if (auto latest = store.lookup(key)) ...
//   const std::int64_t row = store.record_success(key, {flags, trail, version, name, path});
//
// A ConfigStore is a database file opened once and named once; it holds no
// connection. Every operation opens its own, applies the schema (so a missing
// or empty file becomes a valid store), runs inside one transaction and closes
// the connection; nothing is cached between calls. The listings
// (list_configs, list_events, recent_models, last_boots, latest_allocation)
// are the exception: they open the file read-only, apply no schema and create
// nothing, no folder, no file and no journal; a file that does not exist yet
// holds nothing to list, and neither does one made before the tables (an
// empty file).
// Rows are only inserted; the only changes to a row are `hits` growing by one,
// `status` going from "active" to "superseded", and the allocation its latest
// boot reported (record_allocation). Columns this version does not know (a
// newer version's) are left alone and ignored.
//
// Errors: a failure to create the directory, open the file (for a listing
// too: a file that is not a database), apply the schema, run the statement or
// decode a stored JSON column throws std::runtime_error whose message starts
// with "configuration database {path}: "; a failed write leaves the database
// as it was. A store opened read-only refuses lookup and the writes with
// std::logic_error, under the same prefix, before touching the file
// (open_read_only). model_hash throws std::runtime_error naming the file when it
// cannot be read. machine_fingerprint and server_version never fail.
//
// Threads: safe from any thread and any process at once; writers are ordered by
// SQLite's file locking, and a connection waits up to DB_BUSY_TIMEOUT for a lock
// before its operation fails. A ConfigStore's methods are const and it holds
// nothing that changes, so one object may be shared by threads without a lock.
#pragma once

#include "alloc_log.h"
#include "plan.h"
#include "util/json.h"
#include "vram.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmarin {

class CancelToken;

// How long a connection waits for a lock held by another connection.
inline constexpr std::chrono::milliseconds DB_BUSY_TIMEOUT{5000};
// Time limit of the nvidia-smi driver query of machine_fingerprint.
inline constexpr std::chrono::seconds DRIVER_QUERY_TIMEOUT{10};
// Time limit of `llama-server --version`.
inline constexpr std::chrono::seconds SERVER_VERSION_TIMEOUT{15};
// The model hash covers the GGUF header and the start of its metadata.
inline constexpr std::size_t MODEL_HASH_HEAD_BYTES = 24;
inline constexpr std::size_t MODEL_HASH_BODY_BYTES = 65536;
// How many model files recent_models lists at most.
inline constexpr std::size_t RECENT_MODELS_LIMIT = 10;

// QUINDLE_DB when it is set and not empty, else ~/.quindle/configs.db, as the
// environment says now. Used once by DB_PATH(); exposed for tests.
std::filesystem::path resolve_db_path();

// The database file of this process: resolve_db_path() computed on the first
// call and never again.
const std::filesystem::path& DB_PATH();

// The identity of one launch in the store.
struct StoreKey {
  std::string fingerprint;
  std::string model_hash;
  std::int64_t want_ctx = 0;
  // The user's own server flags in canonical form (canonical_flags); "" for
  // none, as on every row stored before flags were keyed.
  std::string user_flags{};

  bool operator==(const StoreKey&) const = default;
};

// [fingerprint, model_hash, want_ctx].
Json to_json(const StoreKey& key);

// The newest active configuration of a key.
struct LatestConfig {
  std::int64_t id = 0;
  FlagList flags;
  std::int64_t hits = 0;
  std::string created_at;
  std::optional<std::string> server_version;
};

// One row of `configs` as listed; the trail is not part of it.
struct ConfigRecord {
  std::int64_t id = 0;
  std::string model;  // the stored model name; "" when there is none
  std::int64_t want_ctx = 0;
  FlagList flags;
  std::string status;  // "active" or "superseded"
  std::int64_t hits = 0;
  std::string created_at;
  std::optional<std::string> server;  // the stored server version text
  std::string machine;                // the machine fingerprint
  std::string model_hash;
  std::string user_flags;  // canonical; "" for none
  std::string model_path;  // the model file's absolute path; "" on rows stored before paths were
  // MiB the server reported it allocated at the row's latest measured boot;
  // nothing when it reported none (or the row is older than the measuring).
  std::optional<double> allocated_mib;
};

// Keys in field order: id, model, want_ctx, flags, status, hits, created_at,
// server, machine, model_hash, then model_path and user_flags each only when
// it is not empty, and allocated_mib only when measured.
Json to_json(const ConfigRecord& record);

// One model file launched, as recent_models lists it.
struct RecentModel {
  std::string path;  // as stored: absolute, as the launch resolved it
  std::string name;  // the model's name at its last launch; "" when there is none
  std::string last;  // when it was last launched, local time as created_at
};

// One row of `events`; the machine fingerprint is not part of it.
struct EventRecord {
  std::int64_t id = 0;
  std::string kind;
  Json detail;
  std::string created_at;
  std::string model_hash;
  std::int64_t want_ctx = 0;
};

// Keys in field order: id, kind, detail, created_at, model_hash, want_ctx.
Json to_json(const EventRecord& record);

// ---- identity ---------------------------------------------------------------

// 16 lower-case hex digits of SHA-256 over "{name}|{total_gb}|{os}|{driver}".
// The driver text is nvidia-smi's driver version(s) on an NVIDIA GPU and empty
// elsewhere or when the query fails. Runs nvidia-smi at most once.
std::string machine_fingerprint(const GpuInfo& gpu);

// The text machine_fingerprint hashes; `driver` is the driver text.
std::string fingerprint_text(const GpuInfo& gpu, const std::string& driver);

// 16 lower-case hex digits of SHA-256 over the file's first 24 bytes, the next
// 65,536 bytes and its size as a little-endian u64. Reads at most 65,560 bytes.
// Throws std::runtime_error naming the file when it cannot be opened or read.
std::string model_hash(const std::filesystem::path& path);

// The first line of `{program} --version` (standard output, then standard
// error) that contains "version" in any case, trimmed; "unknown" when there is
// none or the run fails or passes SERVER_VERSION_TIMEOUT, or `cancel` is
// raised while it runs (the query is then killed at once).
std::string server_version(const std::filesystem::path& program, const CancelToken* cancel = nullptr);

// The form of a model file's path the store keeps: absolute against the
// current directory (not resolving links), or as given when that fails.
std::string stored_model_path(const std::filesystem::path& path);

// ---- database operations ----------------------------------------------------

// A row to add (ConfigStore::record_success): the configuration that booted
// and how it was reached.
struct BootedConfig {
  FlagList flags;
  std::vector<Json> trail;     // stored as given, never read back
  std::string server_version;  // the server's version text (server_version)
  std::string model_name{};    // the model's name from its metadata; "" when there is none
  std::string model_path{};    // stored as given (see stored_model_path); "" for unknown
};

// The newest measured allocation of a model on one machine, with the flags
// its server ran with (ConfigStore::latest_allocation).
struct MeasuredConfig {
  std::int64_t id = 0;
  FlagList flags;
  ServerAllocation allocation;
};

// The configuration a model last booted with on one machine.
struct LastBoot {
  ConfigRecord record;
  // The trail's last phase: "plan" (planned, or stepped down the ladder
  // from the plan) or "watchdog" (reached by a restart while serving).
  std::string phase;
  // Steps down the ladder from the plan before it booted (0: the plan
  // itself); nothing when the trail does not say.
  std::optional<std::int64_t> rung;
};

class ConfigStore {
 public:
  // The store in the file `path`, for every operation. Opening touches
  // nothing and never fails: the first operation that writes (or looks up)
  // creates the missing folders, the file and the schema, so a store opened
  // and never used leaves the disk as it was, and a file that cannot be made
  // or is no database fails that operation, naming `path` as given.
  static ConfigStore open(std::filesystem::path path);

  // The store in `path` for the listings only: it creates nothing, no folder,
  // no file, no journal, and applies no schema, whatever is called. lookup and
  // the writes throw std::logic_error whose message starts with
  // "configuration database {path}: " and says the store was opened
  // read-only; the file is not touched.
  static ConfigStore open_read_only(std::filesystem::path path);

  // As given to open; the error messages name it so.
  const std::filesystem::path& path() const { return path_; }
  bool read_only() const { return read_only_; }

  // The newest active configuration of the key. The key's user flags must
  // match exactly: a configuration that booted with one set of the user's
  // flags is never replayed with another. It applies the schema as the
  // writes do.
  std::optional<LatestConfig> lookup(const StoreKey& key) const;

  // Appends one active row under `key` with hits 0 and created_at now (local
  // time), and returns its id.
  std::int64_t record_success(const StoreKey& key, const BootedConfig& row) const;

  // Files what a boot of the row's configuration allocated, as the server
  // reported it (columns `allocation`, the record as JSON, and `allocated_mib`,
  // its total), in place of an earlier boot's. An allocation that states no
  // buffer changes nothing: the columns stay NULL (or keep what an earlier
  // boot reported), never a guess, and the file is not opened. An unknown id
  // changes nothing.
  void record_allocation(std::int64_t row_id, const ServerAllocation& allocation) const;

  // Adds 1 to the row's hits, whatever its status. An unknown id changes nothing.
  void record_hit(std::int64_t row_id) const;

  // Sets the row's status to "superseded". An unknown id changes nothing.
  void mark_superseded(std::int64_t row_id) const;

  // Appends one event under the key's machine, model and context; an event
  // does not keep the user's flags.
  void record_event(const StoreKey& key, const std::string& kind, const Json& detail) const;

  // Every row, newest first.
  std::vector<ConfigRecord> list_configs() const;
  std::vector<EventRecord> list_events() const;

  // The model files launched, each once, the last launched first, at most
  // `limit`. A launch is a configuration saved with a path (record_success)
  // or a remembered one that booted again (record_hit); later superseding it
  // does not undo the launch.
  std::vector<RecentModel> recent_models(std::size_t limit = RECENT_MODELS_LIMIT) const;

  // The newest measured allocation of a model on one machine, whatever the
  // context, the status or the user's flags of its row, with the flags its
  // server ran with (the row's planned flags, then the user's). Nothing when
  // no row of the model holds one, or the database has no such rows or is
  // older than the measuring.
  std::optional<MeasuredConfig> latest_allocation(const std::string& fingerprint,
                                                  const std::string& model_hash) const;

  // Each model's newest active configuration on the machine `fingerprint`, by
  // model hash, whatever context was asked for.
  std::map<std::string, LastBoot> last_boots(const std::string& fingerprint) const;

 private:
  ConfigStore(std::filesystem::path path, bool read_only);
  // Throws the refusal of open_read_only for `operation`.
  void require_writable(const char* operation) const;

  std::filesystem::path path_;
  bool read_only_;
};

}  // namespace kelmarin
