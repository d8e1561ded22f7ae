// The configuration store: an append-only SQLite memory of the llama-server
// configurations that booted, filed under (machine, model file, requested
// context), and a log of runtime events.
//
// Every database operation opens its own connection, applies the schema (so a
// missing or empty file becomes a valid store), runs its one statement inside
// one transaction, and closes the connection. Nothing is cached between calls.
// The listings (list_configs, list_events, recent_models) are the exception:
// they open the file read-only, apply no schema and create nothing, no folder,
// no file and no journal; a file that does not exist yet holds nothing to
// list, and neither does one made before the tables (an empty file).
// Rows are only inserted; the only changes to a row are `hits` growing by one,
// `status` going from "active" to "superseded", and the allocation its latest
// boot reported (record_allocation). Columns this version does not know (a
// newer version's) are left alone and ignored.
//
// Database path: every database operation comes in two forms. The plain form
// works on DB_PATH(), which is fixed once per process; the form whose first
// argument is a path works on that file. Front ends use the plain form; tests
// and tools that need another file pass it explicitly, so no caller ever has to
// change the environment of a running process.
//
// Errors: a failure to create the directory, open the file (for a listing
// too: a file that is not a database), apply the schema, run the statement or
// decode a stored JSON column throws std::runtime_error whose message starts
// with "configuration database {path}: "; a failed write leaves the database
// as it was. model_hash throws std::runtime_error naming the file when it
// cannot be read. machine_fingerprint and server_version never fail.
//
// Threads: safe from any thread and any process at once; writers are ordered by
// SQLite's file locking, and a connection waits up to DB_BUSY_TIMEOUT for a lock
// before its operation fails.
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
  std::string user_flags;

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

// The key's user flags must match exactly: a configuration that booted with
// one set of the user's flags is never replayed with another.
std::optional<LatestConfig> lookup(const std::string& fingerprint, const std::string& model_hash,
                                   std::int64_t want_ctx, const std::string& user_flags = "");
std::optional<LatestConfig> lookup(const std::filesystem::path& db, const std::string& fingerprint,
                                   const std::string& model_hash, std::int64_t want_ctx,
                                   const std::string& user_flags = "");

// Appends one active row with hits 0 and created_at now (local time), and
// returns its id. `model_path` is stored as given (see stored_model_path);
// "" for unknown.
std::int64_t record_success(const std::string& fingerprint, const std::string& model_hash,
                    std::int64_t want_ctx, const FlagList& flags, const std::vector<Json>& trail,
                    const std::string& server_version, const std::string& model_name = "",
                    const std::string& user_flags = "", const std::string& model_path = "");
std::int64_t record_success(const std::filesystem::path& db, const std::string& fingerprint,
                    const std::string& model_hash, std::int64_t want_ctx, const FlagList& flags,
                    const std::vector<Json>& trail, const std::string& server_version,
                    const std::string& model_name = "", const std::string& user_flags = "",
                    const std::string& model_path = "");

// Files what a boot of the row's configuration allocated, as the server
// reported it (columns `allocation`, the record as JSON, and `allocated_mib`,
// its total), in place of an earlier boot's. An allocation that states no
// buffer changes nothing: the columns stay NULL (or keep what an earlier boot
// reported), never a guess. An unknown id changes nothing.
void record_allocation(const std::filesystem::path& db, std::int64_t row_id, const ServerAllocation& allocation);

// Adds 1 to the row's hits, whatever its status. An unknown id changes nothing.
void record_hit(std::int64_t row_id);
void record_hit(const std::filesystem::path& db, std::int64_t row_id);

// Sets the row's status to "superseded". An unknown id changes nothing.
void mark_superseded(std::int64_t row_id);
void mark_superseded(const std::filesystem::path& db, std::int64_t row_id);

void record_event(const std::string& fingerprint, const std::string& model_hash,
                  std::int64_t want_ctx, const std::string& kind, const Json& detail);
void record_event(const std::filesystem::path& db, const std::string& fingerprint,
                  const std::string& model_hash, std::int64_t want_ctx, const std::string& kind,
                  const Json& detail);

// Every row, newest first.
std::vector<ConfigRecord> list_configs();
std::vector<ConfigRecord> list_configs(const std::filesystem::path& db);
std::vector<EventRecord> list_events();
std::vector<EventRecord> list_events(const std::filesystem::path& db);

// The model files launched, each once, the last launched first, at most
// `limit`. A launch is a configuration saved with a path (record_success) or a
// remembered one that booted again (record_hit); later superseding it does not
// undo the launch.
std::vector<RecentModel> recent_models(std::size_t limit = RECENT_MODELS_LIMIT);
std::vector<RecentModel> recent_models(const std::filesystem::path& db,
                                       std::size_t limit = RECENT_MODELS_LIMIT);

// The newest measured allocation of a model on one machine, whatever the
// context, the status or the user's flags of its row, with the flags its
// server ran with (the row's planned flags, then the user's). Read-only, as
// the listings are; nothing when no row of the model holds one, or the
// database has no such rows or is older than the measuring.
struct MeasuredConfig {
  std::int64_t id = 0;
  FlagList flags;
  ServerAllocation allocation;
};
std::optional<MeasuredConfig> latest_allocation(const std::filesystem::path& db, const std::string& fingerprint,
                                                const std::string& model_hash);

// ---- last boots ----------------------------------------------------------------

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

// Each model's newest active configuration on the machine `fingerprint`, by
// model hash, whatever context was asked for. Reads only, as the listings do:
// no database yet is an empty map, and nothing is created.
std::map<std::string, LastBoot> last_boots(const std::filesystem::path& db, const std::string& fingerprint);

}  // namespace kelmarin
