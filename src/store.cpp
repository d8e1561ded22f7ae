#include "store.h"

#include "util/regular_file.h"

#include "util/host.h"
#include "util/process.h"
#include "util/sha256.h"
#include "util/text.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>
#include <fstream>
#include <stdexcept>

namespace kelmarin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashTextLength = 16;

// How long a connection sleeps between two tries of a lock held elsewhere.
constexpr std::chrono::milliseconds kBusyRetryInterval{1};

// SQLite's own busy timeout backs off to 100 ms between tries and is not fair:
// a process that writes in a loop releases the lock for well under a
// millisecond between its transactions, so a waiter that looks ten times a
// second starves and fails after the full wait although the lock was free many
// times. Looking every millisecond catches those gaps; the total wait is still
// DB_BUSY_TIMEOUT.
struct BusyWait {
  std::chrono::steady_clock::time_point started;
};

int busy_wait(void* context, int tries) {
  auto* wait = static_cast<BusyWait*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) wait->started = now;
  if (now - wait->started >= DB_BUSY_TIMEOUT) return 0;
  std::this_thread::sleep_for(kBusyRetryInterval);
  return 1;
}

// Applied on every open, inside the operation's transaction, so a missing or
// empty file becomes a valid store.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS configs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " machine_fingerprint TEXT NOT NULL,"
    " model_hash TEXT NOT NULL,"
    " model_name TEXT,"
    " want_ctx INTEGER NOT NULL,"
    " flags TEXT NOT NULL,"
    " trail TEXT NOT NULL,"
    " server_version TEXT,"
    " created_at TEXT NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'active',"
    " hits INTEGER NOT NULL DEFAULT 0,"
    " model_path TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS idx_key ON configs"
    " (machine_fingerprint, model_hash, want_ctx, status)",
    // The model files launched, each once, by their last launch: a new
    // configuration or a remembered one. `seq` orders the launches.
    "CREATE TABLE IF NOT EXISTS model_uses ("
    " model_path TEXT PRIMARY KEY,"
    " model_name TEXT NOT NULL DEFAULT '',"
    " used_at TEXT NOT NULL,"
    " seq INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " machine_fingerprint TEXT NOT NULL,"
    " model_hash TEXT NOT NULL,"
    " want_ctx INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " created_at TEXT NOT NULL)",
};

bool has_configs_column(SQLite::Database& conn, const std::string& name) {
  SQLite::Statement columns(conn, "PRAGMA table_info(configs)");
  while (columns.executeStep()) {
    if (columns.getColumn(1).getString() == name) return true;
  }
  return false;
}

// Databases made before the user's flags were part of the key lack the
// column; their rows are rows with no flags of the user's.
void add_user_flags_column(SQLite::Database& conn) {
  if (has_configs_column(conn, "user_flags")) return;
  conn.exec("ALTER TABLE configs ADD COLUMN user_flags TEXT NOT NULL DEFAULT ''");
}

// Databases made before the model file's path was kept lack the column;
// their rows have no path and are not offered as recent models.
void add_model_path_column(SQLite::Database& conn) {
  if (has_configs_column(conn, "model_path")) return;
  conn.exec("ALTER TABLE configs ADD COLUMN model_path TEXT NOT NULL DEFAULT ''");
}

// Databases made before boots were measured lack the two columns; their rows
// hold no measurement (NULL), as do rows of servers that reported none.
void add_allocation_columns(SQLite::Database& conn) {
  if (!has_configs_column(conn, "allocation")) conn.exec("ALTER TABLE configs ADD COLUMN allocation TEXT");
  if (!has_configs_column(conn, "allocated_mib")) conn.exec("ALTER TABLE configs ADD COLUMN allocated_mib REAL");
}

std::string local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

// Runs `body` on a fresh connection to `db`, inside one transaction that also
// applies the schema. BEGIN IMMEDIATE takes the write lock up front: a deferred
// transaction that later upgrades from reading to writing gets SQLITE_BUSY at
// once, without the busy wait, when another writer is active. Any failure is
// rolled back and reported with the database path.
template <class Body>
auto with_db(const fs::path& db, Body&& body) -> decltype(body(std::declval<SQLite::Database&>())) {
  try {
    const fs::path dir = db.parent_path();
    if (!dir.empty() && !fs::exists(dir)) fs::create_directories(dir);
    BusyWait wait;  // outlives the connection that points at it
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    sqlite3_busy_handler(conn.getHandle(), busy_wait, &wait);
    conn.exec("BEGIN IMMEDIATE");
    try {
      for (const char* sql : kSchema) conn.exec(sql);
      add_user_flags_column(conn);
      add_model_path_column(conn);
      add_allocation_columns(conn);
      if constexpr (std::is_void_v<decltype(body(conn))>) {
        body(conn);
        conn.exec("COMMIT");
      } else {
        auto result = body(conn);
        conn.exec("COMMIT");
        return result;
      }
    } catch (...) {
      try {
        conn.exec("ROLLBACK");
      } catch (const std::exception&) {
        // SQLite may already have rolled back on its own (an I/O or full-disk
        // error); the original failure is the one to report.
      }
      throw;
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("configuration database " + db.string() + ": " + e.what());
  }
}

// Runs `body` on a read-only connection to `db`, for the listings, which
// create and change nothing: no directory, no file, no journal beside it. No
// file yet is a store with nothing in it: `body` does not run and the result
// is empty. The body reads inside one transaction, so its statements see one
// state of the file; it must cope with tables and columns that an older
// database lacks (see has_table, has_configs_column). Failures are reported
// as with_db reports them.
template <class Result, class Body>
Result read_db(const fs::path& db, Body&& body) {
  try {
    std::error_code ec;
    const fs::file_status status = fs::status(db, ec);
    if (status.type() == fs::file_type::not_found) return Result{};
    if (ec) throw std::runtime_error(ec.message());
    const auto read = [&](int mode) {
      BusyWait wait;  // outlives the connection that points at it
      SQLite::Database conn(db.string(), mode);
      sqlite3_busy_handler(conn.getHandle(), busy_wait, &wait);
      conn.exec("BEGIN");
      Result result = body(conn);
      conn.exec("COMMIT");
      return result;
    };
    try {
      return read(SQLite::OPEN_READONLY);
    } catch (const SQLite::Exception& e) {
      // A writer that died mid-transaction left a hot journal, which only a
      // connection that may write can roll back. The file exists; nothing
      // new is created.
      if (e.getExtendedErrorCode() != SQLITE_READONLY_ROLLBACK) throw;
      return read(SQLite::OPEN_READWRITE);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("configuration database " + db.string() + ": " + e.what());
  }
}

bool has_table(SQLite::Database& conn, const std::string& name) {
  SQLite::Statement q(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, name);
  return q.executeStep();
}

// The column's name for a SELECT from configs, or '' in its place when an
// older database lacks it.
std::string configs_column_or_empty(SQLite::Database& conn, const std::string& name) {
  return has_configs_column(conn, name) ? name : "''";
}

Json decode_column(const SQLite::Statement& row, int column, const char* name, std::int64_t id) {
  const std::string text = row.getColumn(column).getString();
  try {
    return parse_json(text);
  } catch (const std::exception& e) {
    throw std::runtime_error("row " + std::to_string(id) + ": column " + name +
                             " is not valid JSON (" + e.what() + ")");
  }
}

FlagList decode_flags(const SQLite::Statement& row, int column, std::int64_t id) {
  const Json json = decode_column(row, column, "flags", id);
  FlagList flags;
  if (json.is_array()) {
    for (const auto& token : json) {
      if (!token.is_string()) break;
      flags.push_back(token.get<std::string>());
    }
    if (flags.size() == json.size()) return flags;
  }
  throw std::runtime_error("row " + std::to_string(id) +
                           ": column flags is not a JSON array of strings");
}

// The column's name for a SELECT from configs, or NULL in its place when an
// older database lacks it.
std::string configs_column_or_null(SQLite::Database& conn, const std::string& name) {
  return has_configs_column(conn, name) ? name : "NULL";
}

// A number, or nothing for NULL or a value of another kind (a newer version
// may have stored something else there).
std::optional<double> optional_real(const SQLite::Column& column) {
  if (column.getType() != SQLITE_INTEGER && column.getType() != SQLITE_FLOAT) return std::nullopt;
  return column.getDouble();
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

Json to_json_array(const FlagList& flags) {
  Json array = Json::array();
  for (const auto& token : flags) array.push_back(token);
  return array;
}

}  // namespace

fs::path resolve_db_path() {
  if (auto env = get_env_nonempty("QUINDLE_DB")) return fs::path(*env);
  return home_dir() / ".quindle" / "configs.db";
}

const fs::path& DB_PATH() {
  static const fs::path path = resolve_db_path();
  return path;
}

Json to_json(const StoreKey& key) { return Json::array({key.fingerprint, key.model_hash, key.want_ctx}); }

Json to_json(const ConfigRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["model"] = r.model;
  j["want_ctx"] = r.want_ctx;
  j["flags"] = to_json_array(r.flags);
  j["status"] = r.status;
  j["hits"] = r.hits;
  j["created_at"] = r.created_at;
  j["server"] = r.server ? Json(*r.server) : Json(nullptr);
  j["machine"] = r.machine;
  j["model_hash"] = r.model_hash;
  // Rows with a path or keyed by flags of the user's say so; the others keep
  // their old form.
  if (!r.model_path.empty()) j["model_path"] = r.model_path;
  if (!r.user_flags.empty()) j["user_flags"] = r.user_flags;
  if (r.allocated_mib) j["allocated_mib"] = *r.allocated_mib;
  return j;
}

Json to_json(const EventRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["detail"] = r.detail;
  j["created_at"] = r.created_at;
  j["model_hash"] = r.model_hash;
  j["want_ctx"] = r.want_ctx;
  return j;
}

// ---- identity ---------------------------------------------------------------

std::string fingerprint_text(const GpuInfo& gpu, const std::string& driver) {
  return gpu.name + "|" + format_real(gpu.total_gb) + "|" + os_name() + "|" + driver;
}

std::string machine_fingerprint(const GpuInfo& gpu) {
  std::string driver;
  if (gpu.vendor == "NVIDIA") {
    // Standard error is left to the terminal: a broken driver says why there.
    const RunResult run =
        run_capture({"nvidia-smi", "--query-gpu=driver_version", "--format=csv,noheader"},
                    std::chrono::duration_cast<std::chrono::milliseconds>(DRIVER_QUERY_TIMEOUT),
                    ErrorStream::Inherit);
    if (run.started && !run.timed_out && run.exit_code == 0) {
      // One line per GPU; all of them stay, with line feeds between.
      driver = join(split_lines(trim(run.out)), "\n");
    }
  }
  return sha256_hex(fingerprint_text(gpu, driver)).substr(0, kHashTextLength);
}

std::string model_hash(const fs::path& path) {
  // Only a regular file: a named pipe would wait for a writer for ever.
  const FilePtr in = open_regular_file(path);
  std::string head(MODEL_HASH_HEAD_BYTES + MODEL_HASH_BODY_BYTES, '\0');
  const std::size_t got = std::fread(head.data(), 1, head.size(), in.get());
  if (std::ferror(in.get())) throw std::runtime_error("cannot read " + path.string() + " for hashing");
  head.resize(got);

  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot measure " + path.string() + ": " + ec.message());

  Sha256 sha;
  sha.update(head);
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i));
  sha.update(le, sizeof le);
  return to_hex(sha.finish()).substr(0, kHashTextLength);
}

std::string server_version(const fs::path& program, const CancelToken* cancel) {
  const RunResult run =
      run_capture({program.string(), "--version"},
                  std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_VERSION_TIMEOUT),
                  ErrorStream::Capture, cancel);
  if (!run.started || run.timed_out || run.cancelled) return "unknown";
  const std::string text = run.out + run.err;
  // Output that is not UTF-8 cannot be decoded as text: no version to report.
  if (sanitize_utf8(text) != text) return "unknown";
  for (const auto& line : split_lines(text)) {
    if (contains_ci(line, "version")) return trim(line);
  }
  return "unknown";
}

std::string stored_model_path(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path.string() : absolute.string();
}

namespace {

// Notes a launch of the model file at `path` as its latest.
void note_use(SQLite::Database& conn, const std::string& path, const std::string& name, const std::string& when) {
  if (path.empty()) return;
  SQLite::Statement q(conn,
                      "INSERT INTO model_uses (model_path, model_name, used_at, seq)"
                      " VALUES (?, ?, ?, (SELECT coalesce(max(seq), 0) + 1 FROM model_uses))"
                      " ON CONFLICT (model_path) DO UPDATE SET model_name = excluded.model_name,"
                      " used_at = excluded.used_at, seq = excluded.seq");
  q.bind(1, path);
  q.bind(2, name);
  q.bind(3, when);
  q.exec();
}

}  // namespace

// ---- database operations ----------------------------------------------------

ConfigStore::ConfigStore(fs::path path, bool read_only) : path_(std::move(path)), read_only_(read_only) {}

ConfigStore ConfigStore::open(fs::path path) { return ConfigStore(std::move(path), false); }

ConfigStore ConfigStore::open_read_only(fs::path path) { return ConfigStore(std::move(path), true); }

void ConfigStore::require_writable(const char* operation) const {
  // Checked before anything touches the disk: such a store creates nothing.
  if (read_only_) {
    throw std::logic_error("configuration database " + path_.string() + ": opened read-only, for the listings; " +
                           operation + " needs it opened for writing");
  }
}

std::optional<LatestConfig> ConfigStore::lookup(const StoreKey& key) const {
  require_writable("lookup");
  return with_db(path_, [&](SQLite::Database& conn) -> std::optional<LatestConfig> {
    SQLite::Statement q(conn,
                        "SELECT id, flags, hits, created_at, server_version FROM configs"
                        " WHERE machine_fingerprint = ? AND model_hash = ? AND want_ctx = ?"
                        " AND user_flags = ? AND status = 'active' ORDER BY id DESC LIMIT 1");
    q.bind(1, key.fingerprint);
    q.bind(2, key.model_hash);
    q.bind(3, key.want_ctx);
    q.bind(4, key.user_flags);
    if (!q.executeStep()) return std::nullopt;
    LatestConfig latest;
    latest.id = q.getColumn(0).getInt64();
    latest.flags = decode_flags(q, 1, latest.id);
    latest.hits = q.getColumn(2).getInt64();
    latest.created_at = q.getColumn(3).getString();
    latest.server_version = optional_text(q.getColumn(4));
    return latest;
  });
}

std::int64_t ConfigStore::record_success(const StoreKey& key, const BootedConfig& row) const {
  require_writable("record_success");
  Json trail_json = Json::array();
  for (const auto& entry : row.trail) trail_json.push_back(entry);
  const std::string flags_text = dump_json(to_json_array(row.flags));
  const std::string trail_text = dump_json(trail_json);
  const std::string created_at = local_now();
  return with_db(path_, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "INSERT INTO configs (machine_fingerprint, model_hash, model_name, want_ctx,"
                        " flags, trail, server_version, created_at, user_flags, model_path)"
                        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, key.fingerprint);
    q.bind(2, key.model_hash);
    q.bind(3, row.model_name);
    q.bind(4, key.want_ctx);
    q.bind(5, flags_text);
    q.bind(6, trail_text);
    q.bind(7, row.server_version);
    q.bind(8, created_at);
    q.bind(9, key.user_flags);
    q.bind(10, row.model_path);
    q.exec();
    const std::int64_t id = conn.getLastInsertRowid();
    note_use(conn, row.model_path, row.model_name, created_at);
    return id;
  });
}

void ConfigStore::record_hit(std::int64_t row_id) const {
  require_writable("record_hit");
  with_db(path_, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, "UPDATE configs SET hits = hits + 1 WHERE id = ?");
    q.bind(1, row_id);
    q.exec();
    // A remembered configuration that boots is a launch of its model too.
    SQLite::Statement row(conn, "SELECT model_path, model_name FROM configs WHERE id = ?");
    row.bind(1, row_id);
    if (row.executeStep()) note_use(conn, row.getColumn(0).getString(), row.getColumn(1).getString(), local_now());
  });
}

void ConfigStore::record_allocation(std::int64_t row_id, const ServerAllocation& allocation) const {
  require_writable("record_allocation");
  if (!allocation.any()) return;
  const std::string text = dump_json(to_json(allocation));
  const std::optional<double> total = allocation.total_mib();
  with_db(path_, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, "UPDATE configs SET allocation = ?, allocated_mib = ? WHERE id = ?");
    q.bind(1, text);
    if (total) q.bind(2, *total);
    else q.bind(2);
    q.bind(3, row_id);
    q.exec();
  });
}

void ConfigStore::mark_superseded(std::int64_t row_id) const {
  require_writable("mark_superseded");
  with_db(path_, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn, "UPDATE configs SET status = 'superseded' WHERE id = ?");
    q.bind(1, row_id);
    q.exec();
  });
}

void ConfigStore::record_event(const StoreKey& key, const std::string& kind, const Json& detail) const {
  require_writable("record_event");
  const std::string detail_text = dump_json(detail);
  const std::string created_at = local_now();
  with_db(path_, [&](SQLite::Database& conn) {
    SQLite::Statement q(conn,
                        "INSERT INTO events (machine_fingerprint, model_hash, want_ctx, kind, detail,"
                        " created_at) VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, key.fingerprint);
    q.bind(2, key.model_hash);
    q.bind(3, key.want_ctx);
    q.bind(4, kind);
    q.bind(5, detail_text);
    q.bind(6, created_at);
    q.exec();
  });
}

namespace {

// The columns a ConfigRecord is read from (config_from_row), in its order;
// those an older database lacks read as empty or NULL.
std::string config_columns(SQLite::Database& conn) {
  return "id, model_name, want_ctx, flags, status, hits, created_at, server_version, machine_fingerprint,"
         " model_hash, " +
         configs_column_or_empty(conn, "user_flags") + ", " + configs_column_or_empty(conn, "model_path") + ", " +
         configs_column_or_null(conn, "allocated_mib");
}
constexpr int CONFIG_COLUMNS = 13;

ConfigRecord config_from_row(const SQLite::Statement& q) {
  ConfigRecord r;
  r.id = q.getColumn(0).getInt64();
  r.model = q.getColumn(1).getString();  // a NULL reads as ""
  r.want_ctx = q.getColumn(2).getInt64();
  r.flags = decode_flags(q, 3, r.id);
  r.status = q.getColumn(4).getString();
  r.hits = q.getColumn(5).getInt64();
  r.created_at = q.getColumn(6).getString();
  r.server = optional_text(q.getColumn(7));
  r.machine = q.getColumn(8).getString();
  r.model_hash = q.getColumn(9).getString();
  r.user_flags = q.getColumn(10).getString();
  r.model_path = q.getColumn(11).getString();
  r.allocated_mib = optional_real(q.getColumn(12));
  return r;
}

}  // namespace

// The listings read the same way whichever way the store was opened.

std::vector<ConfigRecord> ConfigStore::list_configs() const {
  return read_db<std::vector<ConfigRecord>>(path_, [&](SQLite::Database& conn) {
    std::vector<ConfigRecord> records;
    if (!has_table(conn, "configs")) return records;
    SQLite::Statement q(conn, "SELECT " + config_columns(conn) + " FROM configs ORDER BY id DESC");
    while (q.executeStep()) records.push_back(config_from_row(q));
    return records;
  });
}

std::vector<EventRecord> ConfigStore::list_events() const {
  return read_db<std::vector<EventRecord>>(path_, [&](SQLite::Database& conn) {
    std::vector<EventRecord> records;
    if (!has_table(conn, "events")) return records;
    SQLite::Statement q(conn,
                        "SELECT id, kind, detail, created_at, model_hash, want_ctx FROM events"
                        " ORDER BY id DESC");
    while (q.executeStep()) {
      EventRecord r;
      r.id = q.getColumn(0).getInt64();
      r.kind = q.getColumn(1).getString();
      r.detail = decode_column(q, 2, "detail", r.id);
      r.created_at = q.getColumn(3).getString();
      r.model_hash = q.getColumn(4).getString();
      r.want_ctx = q.getColumn(5).getInt64();
      records.push_back(std::move(r));
    }
    return records;
  });
}

std::vector<RecentModel> ConfigStore::recent_models(std::size_t limit) const {
  return read_db<std::vector<RecentModel>>(path_, [&](SQLite::Database& conn) {
    std::vector<RecentModel> models;
    if (!has_table(conn, "model_uses")) return models;
    SQLite::Statement q(conn, "SELECT model_path, model_name, used_at FROM model_uses ORDER BY seq DESC LIMIT ?");
    constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    q.bind(1, static_cast<std::int64_t>(std::min(limit, kMost)));
    while (q.executeStep()) {
      RecentModel m;
      m.path = q.getColumn(0).getString();
      m.name = q.getColumn(1).getString();
      m.last = q.getColumn(2).getString();
      models.push_back(std::move(m));
    }
    return models;
  });
}

std::map<std::string, LastBoot> ConfigStore::last_boots(const std::string& fingerprint) const {
  return read_db<std::map<std::string, LastBoot>>(path_, [&](SQLite::Database& conn) {
    std::map<std::string, LastBoot> boots;
    if (!has_table(conn, "configs")) return boots;
    SQLite::Statement q(conn, "SELECT " + config_columns(conn) +
                                  ", trail FROM configs WHERE machine_fingerprint = ? AND status = 'active'"
                                  " ORDER BY id DESC");
    q.bind(1, fingerprint);
    while (q.executeStep()) {
      const std::string hash = q.getColumn(9).getString();
      if (boots.count(hash)) continue;  // a newer one is in
      LastBoot b;
      b.record = config_from_row(q);
      const Json trail = decode_column(q, CONFIG_COLUMNS, "trail", b.record.id);
      if (trail.is_array() && !trail.empty() && trail.back().is_object()) {
        const Json& last = trail.back();
        if (last.contains("phase") && last["phase"].is_string()) b.phase = last["phase"].get<std::string>();
        if (last.contains("attempt") && last["attempt"].is_number_integer())
          b.rung = last["attempt"].get<std::int64_t>();
      }
      boots.emplace(hash, std::move(b));
    }
    return boots;
  });
}

std::optional<MeasuredConfig> ConfigStore::latest_allocation(const std::string& fingerprint,
                                                             const std::string& model_hash) const {
  return read_db<std::optional<MeasuredConfig>>(path_, [&](SQLite::Database& conn) -> std::optional<MeasuredConfig> {
    if (!has_table(conn, "configs") || !has_configs_column(conn, "allocation")) return std::nullopt;
    SQLite::Statement q(conn,
                        "SELECT id, flags, " + configs_column_or_empty(conn, "user_flags") +
                            ", allocation FROM configs WHERE machine_fingerprint = ? AND model_hash = ?"
                            " AND allocation IS NOT NULL ORDER BY id DESC");
    q.bind(1, fingerprint);
    q.bind(2, model_hash);
    while (q.executeStep()) {
      const std::int64_t id = q.getColumn(0).getInt64();
      MeasuredConfig m;
      m.id = id;
      m.flags = decode_flags(q, 1, id);
      // The user's flags came after the planned ones on the server's command line.
      const std::string user = q.getColumn(2).getString();
      if (!user.empty()) {
        const Json tokens = decode_column(q, 2, "user_flags", id);
        if (tokens.is_array()) {
          for (const auto& t : tokens) {
            if (t.is_string()) m.flags.push_back(t.get<std::string>());
          }
        }
      }
      // A measurement this version cannot read is passed over for an older one.
      try {
        m.allocation = allocation_from_json(decode_column(q, 3, "allocation", id));
      } catch (const std::exception&) {
        continue;
      }
      if (m.allocation.any()) return m;
    }
    return std::nullopt;
  });
}

}  // namespace kelmarin
