#include "store.h"

#include "util/host.h"
#include "util/process.h"
#include "util/sha256.h"
#include "support/special_files.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelmarin-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    old_ = get_env(name_);
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

std::string raw_text(const fs::path& db, const std::string& sql) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(conn, sql);
  if (!q.executeStep()) return "<no row>";
  return q.getColumn(0).getString();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string le_u64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

const std::vector<Json> kTrail = {Json{{"phase", "plan"}, {"attempt", 0}, {"result", "BOOTED"}}};

// ---- location and schema ------------------------------------------------------

TEST(StoreLocation, EnvironmentChoosesTheFileAndEmptyMeansDefault) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  {
    ScopedEnv db_env("QUINDLE_DB", "/somewhere/else.db");
    EXPECT_EQ(resolve_db_path(), fs::path("/somewhere/else.db"));
  }
  for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv db_env("QUINDLE_DB", value);
    EXPECT_EQ(resolve_db_path(), home.path() / ".quindle" / "configs.db");
  }
}

TEST(StoreSchema, FirstOperationCreatesDirectoriesTablesAndIndexExactly) {
  TempDir dir;
  const fs::path db = dir.path() / "a" / "b" / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  EXPECT_FALSE(fs::exists(dir.path() / "a")) << "opening alone touches nothing";
  EXPECT_FALSE(store.lookup({"fp", "mh", 8192}));
  ASSERT_TRUE(fs::exists(db));

  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  auto columns = [&](const std::string& table) {
    std::vector<std::string> out;
    SQLite::Statement q(conn, "PRAGMA table_info(" + table + ")");
    while (q.executeStep()) {
      const auto dflt = q.getColumn(4);
      out.push_back(q.getColumn(1).getString() + " " + q.getColumn(2).getString() +
                    (q.getColumn(3).getInt() ? " NOT NULL" : "") +
                    (dflt.isNull() ? "" : " DEFAULT " + dflt.getString()) +
                    (q.getColumn(5).getInt() ? " PK" : ""));
    }
    return out;
  };
  EXPECT_EQ(columns("configs"),
            (std::vector<std::string>{"id INTEGER PK", "machine_fingerprint TEXT NOT NULL",
                                      "model_hash TEXT NOT NULL", "model_name TEXT",
                                      "want_ctx INTEGER NOT NULL", "flags TEXT NOT NULL",
                                      "trail TEXT NOT NULL", "server_version TEXT",
                                      "created_at TEXT NOT NULL",
                                      "status TEXT NOT NULL DEFAULT 'active'",
                                      "hits INTEGER NOT NULL DEFAULT 0",
                                      "model_path TEXT NOT NULL DEFAULT ''",
                                      "user_flags TEXT NOT NULL DEFAULT ''", "allocation TEXT",
                                      "allocated_mib REAL"}));
  EXPECT_EQ(columns("events"),
            (std::vector<std::string>{"id INTEGER PK", "machine_fingerprint TEXT NOT NULL",
                                      "model_hash TEXT NOT NULL", "want_ctx INTEGER NOT NULL",
                                      "kind TEXT NOT NULL", "detail TEXT NOT NULL",
                                      "created_at TEXT NOT NULL"}));
  std::vector<std::string> index_columns;
  SQLite::Statement idx(conn, "PRAGMA index_info(idx_key)");
  while (idx.executeStep()) index_columns.push_back(idx.getColumn(2).getString());
  EXPECT_EQ(index_columns, (std::vector<std::string>{"machine_fingerprint", "model_hash", "want_ctx", "status"}));
  EXPECT_EQ(columns("model_uses"), (std::vector<std::string>{"model_path TEXT PK", "model_name TEXT NOT NULL DEFAULT ''",
                                                           "used_at TEXT NOT NULL", "seq INTEGER NOT NULL"}));
  // AUTOINCREMENT (ids never reused) shows as the sqlite_sequence table, the
  // text key of model_uses as its automatic index; nothing else exists.
  EXPECT_EQ(raw_text(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "configs,events,idx_key,model_uses,sqlite_autoindex_model_uses_1,sqlite_sequence");
}

TEST(StoreSchema, AnOldDatabaseGainsThePathColumnKeepsItsRowsAndRecordsPathsFromNowOn) {
  TempDir dir;
  const fs::path db = dir.path() / "old.db";
  const ConfigStore store = ConfigStore::open(db);
  {
    // The configs table as it was before model paths were kept.
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec("CREATE TABLE configs (id INTEGER PRIMARY KEY AUTOINCREMENT, machine_fingerprint TEXT NOT NULL,"
              " model_hash TEXT NOT NULL, model_name TEXT, want_ctx INTEGER NOT NULL, flags TEXT NOT NULL,"
              " trail TEXT NOT NULL, server_version TEXT, created_at TEXT NOT NULL,"
              " status TEXT NOT NULL DEFAULT 'active', hits INTEGER NOT NULL DEFAULT 0,"
              " user_flags TEXT NOT NULL DEFAULT '')");
    conn.exec("INSERT INTO configs (machine_fingerprint, model_hash, model_name, want_ctx, flags, trail,"
              " server_version, created_at, user_flags) VALUES ('fp', 'mh', 'Old', 8192,"
              " '[\"-c\", \"8192\"]', '[]', 'v', '2025-01-01T00:00:00', '--jinja')");
  }
  EXPECT_TRUE(store.recent_models().empty()) << "a row without a path is no recent model";
  store.record_success({"fp", "mh2", 4096}, {{"-c", "4096"}, kTrail, "v", "New", "/models/new.gguf"});

  EXPECT_EQ(raw_text(db, "SELECT type || ' ' || \"notnull\" || ' ' || dflt_value"
                         " FROM pragma_table_info('configs') WHERE name = 'model_path'"),
            "TEXT 1 ''");
  const auto rows = store.list_configs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].model, "Old");
  EXPECT_EQ(rows[1].flags, (FlagList{"-c", "8192"}));
  EXPECT_EQ(rows[1].user_flags, "--jinja");
  EXPECT_EQ(rows[1].created_at, "2025-01-01T00:00:00");
  EXPECT_EQ(rows[1].model_path, "");
  EXPECT_EQ(rows[0].model_path, "/models/new.gguf");
  // The old row still boots its key; its record keeps its old form.
  ASSERT_TRUE(store.lookup({"fp", "mh", 8192, "--jinja"}));
  EXPECT_EQ(dump_json(to_json(rows[1])).find("model_path"), std::string::npos);
  EXPECT_NE(dump_json(to_json(rows[0])).find(R"("model_hash": "mh2", "model_path": "/models/new.gguf"})"),
            std::string::npos)
      << dump_json(to_json(rows[0]));

  const auto recent = store.recent_models();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].path, "/models/new.gguf");
  EXPECT_EQ(recent[0].name, "New");
  EXPECT_EQ(recent[0].last, rows[0].created_at);
}

// A boot's allocation as the server's log states it.
ServerAllocation sample_allocation() {
  return read_allocation(
      "load_tensors:   CPU_Mapped model buffer size =   399.07 MiB\n"
      "llama_context:        CPU  output buffer size =     0.02 MiB\n"
      "llama_kv_cache:        CPU KV buffer size =   192.00 MiB\n"
      "sched_reserve:        CPU compute buffer size =    33.64 MiB\n"
      "srv  server_run_i: model loaded\n");
}

TEST(StoreSchema, MeasuredAllocationsMigrateAndSurviveANewerVersionsColumns) {
  TempDir dir;
  const fs::path db = dir.path() / "previous.db";
  const ConfigStore store = ConfigStore::open(db);
  {
    // The configs table as it was before boots were measured, with a row.
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    conn.exec("CREATE TABLE configs (id INTEGER PRIMARY KEY AUTOINCREMENT, machine_fingerprint TEXT NOT NULL,"
              " model_hash TEXT NOT NULL, model_name TEXT, want_ctx INTEGER NOT NULL, flags TEXT NOT NULL,"
              " trail TEXT NOT NULL, server_version TEXT, created_at TEXT NOT NULL,"
              " status TEXT NOT NULL DEFAULT 'active', hits INTEGER NOT NULL DEFAULT 0,"
              " model_path TEXT NOT NULL DEFAULT '', user_flags TEXT NOT NULL DEFAULT '')");
    conn.exec("INSERT INTO configs (machine_fingerprint, model_hash, model_name, want_ctx, flags, trail,"
              " server_version, created_at, user_flags) VALUES ('fp', 'mh', 'Old', 8192,"
              " '[\"-c\", \"8192\"]', '[]', 'v', '2025-01-01T00:00:00', '[\"--jinja\"]')");
  }
  // Listing reads the old file as it is: nothing measured, nothing changed.
  ASSERT_EQ(store.list_configs().size(), 1u);
  EXPECT_FALSE(store.list_configs()[0].allocated_mib);
  EXPECT_FALSE(store.latest_allocation("fp", "mh"));

  // The first write adds the columns; the old row holds NULL until a boot of it is measured.
  const std::int64_t id = store.record_success({"fp", "mh", 4096}, {{"-c", "4096"}, kTrail, "v"});
  EXPECT_EQ(id, 2);
  EXPECT_EQ(raw_text(db, "SELECT count(*) FROM configs WHERE allocation IS NULL AND allocated_mib IS NULL"), "2");
  store.record_allocation(1, sample_allocation());
  store.record_allocation(2, ServerAllocation{});  // a server that said nothing: no figures, no guess
  auto rows = store.list_configs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].allocated_mib);
  ASSERT_TRUE(rows[1].allocated_mib);
  EXPECT_NEAR(*rows[1].allocated_mib, 399.07 + 0.02 + 192.0 + 33.64, 1e-9);
  EXPECT_EQ(dump_json(to_json(rows[0])).find("allocated_mib"), std::string::npos);
  EXPECT_NEAR(to_json(rows[1]).at("allocated_mib").get<double>(), *rows[1].allocated_mib, 0.0);

  // The measured row, with the flags its server ran with (the user's after the planned).
  auto measured = store.latest_allocation("fp", "mh");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->id, 1);
  EXPECT_EQ(measured->flags, (FlagList{"-c", "8192", "--jinja"}));
  EXPECT_EQ(measured->allocation, sample_allocation());
  EXPECT_FALSE(store.latest_allocation("other-machine", "mh"));

  // A newer version added a column of its own and wrote a key this one does
  // not know into the allocation: both are ignored, reading and writing.
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    conn.exec("ALTER TABLE configs ADD COLUMN future TEXT NOT NULL DEFAULT 'x'");
    conn.exec("UPDATE configs SET allocation = json_set(allocation, '$.future_key', 7) WHERE id = 1");
  }
  store.record_success({"fp", "mh", 2048}, {{"-c", "2048"}, kTrail, "v"});
  rows = store.list_configs();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[2].allocated_mib);
  measured = store.latest_allocation("fp", "mh");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->allocation, sample_allocation());
}

// Every file below `dir` with its bytes.
std::map<fs::path, std::string> files_below(const fs::path& dir) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      files[entry.path()] = "<not a file>";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The listings read and write nothing, not even a journal beside the file:
// a store path in a folder the user cannot write (as /dev/null is), a file
// that is not a store, a store from before the newer columns and tables.
TEST(StoreListing, CreatesAndChangesNothing) {
  const struct {
    const char* what;
    const char* path;  // in a folder we may not write
    std::function<void(const fs::path& db)> make;
    std::size_t rows;  // configurations and events listed
    bool fails;
  } cases[] = {
      {"a missing file in a missing folder", "missing/configs.db", [](const fs::path&) {}, 0, false},
      {"an empty file, as /dev/null is", "configs.db", [](const fs::path& db) { write_file(db, ""); }, 0,
       false},
      {"a file that is not a database", "configs.db",
       [](const fs::path& db) { write_file(db, std::string(4096, 'z')); }, 0, true},
      {"a store made before model paths, events and recent models", "configs.db",
       [](const fs::path& db) {
         SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
         conn.exec("CREATE TABLE configs (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " machine_fingerprint TEXT NOT NULL, model_hash TEXT NOT NULL, model_name TEXT,"
                   " want_ctx INTEGER NOT NULL, flags TEXT NOT NULL, trail TEXT NOT NULL, server_version TEXT,"
                   " created_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active',"
                   " hits INTEGER NOT NULL DEFAULT 0)");
         conn.exec("INSERT INTO configs (machine_fingerprint, model_hash, model_name, want_ctx, flags, trail,"
                   " server_version, created_at) VALUES ('fp', 'mh', 'Old', 8192, '[\"-c\", \"8192\"]', '[]',"
                   " 'v', '2025-01-01T00:00:00')");
       },
       1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path folder = dir.path() / "store";
    fs::create_directory(folder);
    const fs::path db = folder / c.path;
    c.make(db);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const auto before = files_below(dir.path());

    // A store opened for writing lists as the read-only one does.
    for (const ConfigStore& store : {ConfigStore::open_read_only(db), ConfigStore::open(db)}) {
      SCOPED_TRACE(store.read_only() ? "opened read-only" : "opened for writing");
      if (c.fails) {
        for (const auto& list : std::vector<std::function<void()>>{[&] { store.list_configs(); },
                                                                   [&] { store.list_events(); },
                                                                   [&] { store.recent_models(); },
                                                                   [&] { store.last_boots("fp"); },
                                                                   [&] { store.latest_allocation("fp", "mh"); }}) {
          try {
            list();
            ADD_FAILURE() << "listed a file that is not a database";
          } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("configuration database " + db.string() + ": ", 0), 0u)
                << e.what();
          }
        }
      } else {
        const auto configs = store.list_configs();
        ASSERT_EQ(configs.size(), c.rows);
        if (c.rows) {
          EXPECT_EQ(configs[0].model, "Old");
          EXPECT_EQ(configs[0].flags, (FlagList{"-c", "8192"}));
          EXPECT_EQ(configs[0].user_flags, "");
          EXPECT_EQ(configs[0].model_path, "");
        }
        EXPECT_TRUE(store.list_events().empty());
        EXPECT_TRUE(store.recent_models().empty());
        const auto boots = store.last_boots("fp");
        ASSERT_EQ(boots.size(), c.rows);
        if (c.rows) {
          EXPECT_EQ(boots.at("mh").record.model, "Old");
        }
        EXPECT_FALSE(store.latest_allocation("fp", "mh"));
      }
    }
    EXPECT_EQ(files_below(dir.path()), before);
    fs::permissions(folder, fs::perms::owner_all);
  }
}

// A store opened for the listings refuses what would create or change the
// file, before touching it: no folder, no file, no schema, no row.
TEST(StoreListing, AReadOnlyStoreRefusesWritesAndCreatesNothing) {
  TempDir dir;
  const fs::path db = dir.path() / "missing" / "configs.db";
  const ConfigStore listing = ConfigStore::open_read_only(db);
  const StoreKey key{"fp", "mh", 8192};
  const std::vector<std::pair<std::string, std::function<void()>>> refused = {
      {"lookup", [&] { listing.lookup(key); }},
      {"record_success", [&] { listing.record_success(key, {{"-c", "8192"}, kTrail, "v"}); }},
      {"record_hit", [&] { listing.record_hit(1); }},
      {"mark_superseded", [&] { listing.mark_superseded(1); }},
      {"record_event", [&] { listing.record_event(key, "energy-observation", Json::object()); }},
      {"record_allocation", [&] { listing.record_allocation(1, sample_allocation()); }},
  };
  const auto check_refusals = [&] {
    for (const auto& [name, call] : refused) {
      try {
        call();
        ADD_FAILURE() << name << " ran on a read-only store";
      } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "configuration database " + db.string() +
                                             ": opened read-only, for the listings; " + name +
                                             " needs it opened for writing");
      }
    }
  };
  check_refusals();
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Once another store has written the file, the read-only one lists it and
  // still changes nothing.
  const ConfigStore store = ConfigStore::open(db);
  const std::int64_t id = store.record_success(key, {{"-c", "8192"}, kTrail, "v", "M", "/m/m.gguf"});
  store.record_allocation(id, sample_allocation());
  const auto before = files_below(dir.path());
  check_refusals();
  EXPECT_EQ(files_below(dir.path()), before);
  ASSERT_EQ(listing.list_configs().size(), 1u);
  EXPECT_EQ(listing.list_configs()[0].hits, 0);
  EXPECT_EQ(listing.recent_models().at(0).path, "/m/m.gguf");
  EXPECT_EQ(listing.latest_allocation("fp", "mh")->id, id);
  EXPECT_EQ(listing.path(), db);
}

// ---- the memory -------------------------------------------------------------------

TEST(StoreLookup, NewestActiveRowOfTheExactKeyCounts) {
  TempDir dir;
  const fs::path db = dir.path() / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  EXPECT_FALSE(store.lookup({"fp", "mh", 8192}));

  store.record_success({"fp", "mh", 8192}, {{"-c", "8192"}, kTrail, "version: 1 (abc)", "Old"});
  store.record_success({"fp", "mh", 8192}, {{"-c", "4096"}, kTrail, "version: 2 (def)", "New"});
  store.record_success({"fp", "mh", 4096}, {{"-c", "2048"}, kTrail, "v", "Other ctx"});

  auto newest = store.lookup({"fp", "mh", 8192});
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->id, 2);
  EXPECT_EQ(newest->flags, (FlagList{"-c", "4096"}));
  EXPECT_EQ(newest->hits, 0);
  EXPECT_EQ(newest->server_version, "version: 2 (def)");
  EXPECT_EQ(newest->created_at.size(), 19u);  // %Y-%m-%dT%H:%M:%S
  EXPECT_EQ(newest->created_at[10], 'T');

  // Any other part of the key is another key.
  EXPECT_FALSE(store.lookup({"fp", "mh", 2048}));
  EXPECT_FALSE(store.lookup({"fp2", "mh", 8192}));
  EXPECT_FALSE(store.lookup({"fp", "mh2", 8192}));

  store.mark_superseded(2);
  EXPECT_EQ(store.lookup({"fp", "mh", 8192})->id, 1);
  store.mark_superseded(1);
  EXPECT_FALSE(store.lookup({"fp", "mh", 8192}));

  // A superseded row still counts its hits and is still listed.
  store.record_hit(2);
  store.record_hit(2);
  store.record_hit(999);       // unknown ids change nothing
  store.mark_superseded(999);
  const auto rows = store.list_configs();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 3);  // newest first
  EXPECT_EQ(rows[1].id, 2);
  EXPECT_EQ(rows[1].status, "superseded");
  EXPECT_EQ(rows[1].hits, 2);
  EXPECT_EQ(rows[1].model, "New");
  EXPECT_EQ(rows[2].hits, 0);
  EXPECT_EQ(rows[0].status, "active");
  // Nothing but hits and status ever changed.
  EXPECT_EQ(rows[1].flags, (FlagList{"-c", "4096"}));
  EXPECT_EQ(raw_text(db, "SELECT trail FROM configs WHERE id = 2"),
            R"j([{"phase": "plan", "attempt": 0, "result": "BOOTED"}])j");
}

TEST(StoreJson, ColumnsHoldTheCompactEscapedFormAndRecordsKeepKeyOrder) {
  TempDir dir;
  const fs::path db = dir.path() / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  const std::vector<Json> trail = {Json{{"phase", "plan"}, {"attempt", 0}, {"config", Json::array({"-ngl", "99"})},
                                        {"result", "BOOTED"}, {"free_gb", 24.0}, {"ratio", 0.1}}};
  store.record_success({"fp", "mh", 8192},
                       {{"-c", "8192", "caf\xc3\xa9", "\xf0\x9f\x98\x80"}, trail, "unknown", "Mod\xc3\xa9l"});
  store.record_event({"fp", "mh", 8192}, "energy-observation",
                     Json{{"cpu_power_w_avg", 12.0}, {"scope", "cpu package (RAPL)"}, {"gpu_power_w", nullptr}});

  EXPECT_EQ(raw_text(db, "SELECT flags FROM configs"), R"j(["-c", "8192", "caf\u00e9", "\ud83d\ude00"])j");
  EXPECT_EQ(raw_text(db, "SELECT trail FROM configs"),
            R"j([{"phase": "plan", "attempt": 0, "config": ["-ngl", "99"], "result": "BOOTED", )j"
            R"j("free_gb": 24.0, "ratio": 0.1}])j");
  EXPECT_EQ(raw_text(db, "SELECT detail FROM events"),
            R"j({"cpu_power_w_avg": 12.0, "scope": "cpu package (RAPL)", "gpu_power_w": null})j");
  // The model name is plain text, not JSON.
  EXPECT_EQ(raw_text(db, "SELECT model_name FROM configs"), "Mod\xc3\xa9l");

  const auto configs = store.list_configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].flags, (FlagList{"-c", "8192", "caf\xc3\xa9", "\xf0\x9f\x98\x80"}));
  const std::string created = configs[0].created_at;
  EXPECT_EQ(dump_json(to_json(configs[0])),
            R"j({"id": 1, "model": "Mod\u00e9l", "want_ctx": 8192, "flags": ["-c", "8192", "caf\u00e9", )j"
            R"j("\ud83d\ude00"], "status": "active", "hits": 0, "created_at": ")j" + created +
                R"j(", "server": "unknown", "machine": "fp", "model_hash": "mh"})j");

  const auto events = store.list_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_json(to_json(events[0])),
            R"j({"id": 1, "kind": "energy-observation", "detail": {"cpu_power_w_avg": 12.0, )j"
            R"j("scope": "cpu package (RAPL)", "gpu_power_w": null}, "created_at": ")j" +
                events[0].created_at + R"j(", "model_hash": "mh", "want_ctx": 8192})j");
}

TEST(StoreRecent, EachPathOnceByItsLastLaunchNewestFirstAndLimited) {
  TempDir dir;
  const fs::path db = dir.path() / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  EXPECT_TRUE(store.recent_models().empty());
  const auto save = [&](const std::string& path, const std::string& name) {
    store.record_success({"fp", "mh", 8192}, {{"-c", "8192"}, kTrail, "v", name, path});
  };
  save("/m/a.gguf", "A first");
  save("/m/b.gguf", "B");
  save("/m/a.gguf", "A again");  // a newer row of a: a moves up, with its newest name
  save("", "no path");
  save("/m/c.gguf", "");
  store.mark_superseded(5);  // a superseded configuration was still launched
  std::vector<std::vector<std::string>> got;
  for (const auto& m : store.recent_models()) got.push_back({m.path, m.name});
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"/m/c.gguf", ""}, {"/m/a.gguf", "A again"}, {"/m/b.gguf", "B"}}));
  EXPECT_EQ(store.recent_models(2).size(), 2u);
  EXPECT_EQ(store.recent_models(2)[1].path, "/m/a.gguf");
  EXPECT_TRUE(store.recent_models(0).empty());

  // Booting a remembered configuration again is a launch of its model: b
  // (row 2) moves to the top; a hit on the row without a path changes nothing.
  store.record_hit(2);
  store.record_hit(4);
  got.clear();
  for (const auto& m : store.recent_models()) got.push_back({m.path, m.name});
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"/m/b.gguf", "B"}, {"/m/c.gguf", ""}, {"/m/a.gguf", "A again"}}));

  // Beyond the limit the oldest fall off; a path saved many times is one entry.
  for (int i = 0; i < 12; ++i) save("/m/n" + std::to_string(i) + ".gguf", "");
  for (int i = 0; i < 3; ++i) save("/m/n11.gguf", "");
  const auto many = store.recent_models();
  ASSERT_EQ(many.size(), RECENT_MODELS_LIMIT);
  EXPECT_EQ(many.front().path, "/m/n11.gguf");
  EXPECT_EQ(many[1].path, "/m/n10.gguf");
  EXPECT_EQ(many.back().path, "/m/n2.gguf");
}

TEST(StoreRecent, PathsAreStoredAbsolute) {
  EXPECT_EQ(stored_model_path("models/m.gguf"), (fs::current_path() / "models/m.gguf").string());
  EXPECT_EQ(stored_model_path("/srv/m.gguf"), "/srv/m.gguf");
}

// ---- failures name the database -------------------------------------------------------

TEST(StoreErrors, ForeignFileAndBrokenRowsFailWithThePath) {
  TempDir dir;
  const fs::path foreign = dir.path() / "notes.db";
  const ConfigStore foreign_store = ConfigStore::open(foreign);
  write_file(foreign, std::string("this is not a database, just some text long enough to look like a header\n") +
                          std::string(2000, 'x'));
  try {
    foreign_store.list_configs();
    FAIL() << "a foreign file was read as a store";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(foreign.string()), std::string::npos) << e.what();
  }
  EXPECT_THROW(foreign_store.record_hit(1), std::runtime_error);
  EXPECT_THROW(foreign_store.recent_models(), std::runtime_error);

  const fs::path db = dir.path() / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  store.record_success({"fp", "mh", 8192}, {{"-c", "8192"}, kTrail, "unknown"});
  store.record_success({"fp", "mh", 4096}, {{"-c", "4096"}, kTrail, "unknown"});
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    conn.exec("UPDATE configs SET flags = '[\"-c\", ' WHERE id = 2");
    conn.exec("INSERT INTO events (machine_fingerprint, model_hash, want_ctx, kind, detail, created_at)"
              " VALUES ('fp', 'mh', 1, 'k', '{oops', 'now')");
  }
  const std::vector<std::function<void()>> failing = {
      [&] { store.list_configs(); },
      [&] { store.lookup({"fp", "mh", 4096}); },
      [&] { store.list_events(); },
  };
  for (const auto& call : failing) {
    try {
      call();
      ADD_FAILURE() << "a row with invalid JSON was decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(db.string()), std::string::npos) << e.what();
    }
  }
  // Other keys are not affected by the broken row.
  ASSERT_TRUE(store.lookup({"fp", "mh", 8192}));
  EXPECT_EQ(store.lookup({"fp", "mh", 8192})->flags, (FlagList{"-c", "8192"}));
}

TEST(StoreErrors, DirectoryThatCannotBeCreatedFailsWithThePath) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  const fs::path db = dir.path() / "file" / "sub" / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  try {
    store.record_hit(1);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(db.string()), std::string::npos) << e.what();
  }
}

// ---- identity ---------------------------------------------------------------------

TEST(StoreIdentity, ModelHashCoversHeadBodyAndSizeOnly) {
  TempDir dir;
  const fs::path tiny = dir.path() / "tiny.gguf";
  write_file(tiny, "GGUF\x03");
  EXPECT_EQ(model_hash(tiny), sha256_hex(std::string("GGUF\x03") + le_u64(5)).substr(0, 16));

  const fs::path big = dir.path() / "big.gguf";
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_file(big, bytes);
  const std::string base = model_hash(big);
  EXPECT_EQ(base, sha256_hex(bytes.substr(0, 65560) + le_u64(70000)).substr(0, 16));
  EXPECT_EQ(base.size(), 16u);

  // Moving or renaming the file keeps the hash.
  const fs::path moved = dir.path() / "renamed.bin";
  fs::copy_file(big, moved);
  EXPECT_EQ(model_hash(moved), base);

  struct Change {
    std::size_t offset;
    bool changes_hash;
  };
  for (const Change& c : {Change{0, true}, Change{23, true}, Change{24, true}, Change{65559, true},
                          Change{65560, false}, Change{69999, false}}) {
    std::string changed = bytes;
    changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x5a);
    write_file(moved, changed);
    EXPECT_EQ(model_hash(moved) != base, c.changes_hash) << "byte " << c.offset;
  }
  write_file(moved, bytes + "!");
  EXPECT_NE(model_hash(moved), base) << "size is part of the hash";

  EXPECT_THROW(model_hash(dir.path() / "missing.gguf"), std::runtime_error);
  // Never read: a named pipe would wait for a writer for ever.
  const testing::SpecialFiles special(dir.path());
  for (const auto& entry : special.entries()) {
    try {
      model_hash(entry.path);
      ADD_FAILURE() << entry.kind << " was hashed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), entry.path.string() + entry.reason);
    }
  }
}

// Puts the text tool on PATH as `nvidia-smi`, and runs it as a server program.
class StoreToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(KELMARIN_STANDIN_DIR) / "text-tool";
    ASSERT_TRUE(fs::exists(tool_));
    fs::create_symlink(tool_, bin_.path() / "nvidia-smi");
  }
  TempDir bin_;
  fs::path tool_;
};

TEST_F(StoreToolTest, FingerprintHashesNameTotalOsAndDriver) {
  const GpuInfo nvidia{"NVIDIA", "RTX 4090", "measured", 24.0, 20.5};
  EXPECT_EQ(fingerprint_text(nvidia, ""), "RTX 4090|24.0|" + os_name() + "|");
  auto expected = [&](const std::string& driver) {
    return sha256_hex(fingerprint_text(nvidia, driver)).substr(0, 16);
  };

  ScopedEnv path("PATH", bin_.path().string());
  {
    ScopedEnv out("KELMARIN_FAKE_STDOUT", "  550.54.14\n550.54.14\n");
    EXPECT_EQ(machine_fingerprint(nvidia), expected("550.54.14\n550.54.14"));
    // Other vendors never ask the driver.
    GpuInfo apple = nvidia;
    apple.vendor = "Apple";
    EXPECT_EQ(machine_fingerprint(apple), sha256_hex(fingerprint_text(apple, "")).substr(0, 16));
    ScopedEnv code("KELMARIN_FAKE_EXIT", "9");
    EXPECT_EQ(machine_fingerprint(nvidia), expected("")) << "a failed query leaves the driver empty";
  }
  ScopedEnv empty_path("PATH", (bin_.path() / "nothing-here").string());
  EXPECT_EQ(machine_fingerprint(nvidia), expected("")) << "a missing tool leaves the driver empty";
}

TEST_F(StoreToolTest, ServerVersionTakesTheFirstLineNamingAVersion) {
  struct Case {
    const char* out;
    const char* err;
    const char* exit;
    const char* want;
  };
  for (const Case& c : {
           Case{"", "ggml_cuda_init: found 1 device\nversion: 4567 (1a2b3c)\nbuilt with cc\n", "0",
                "version: 4567 (1a2b3c)"},
           Case{"  LLAMA VERSION 9  \n", "version: later\n", "1", "LLAMA VERSION 9"},
           Case{"no such word\n", "still nothing\n", "0", "unknown"},
           Case{"ver\xff sion\nversion \xff\n", "", "0", "unknown"},
       }) {
    ScopedEnv out("KELMARIN_FAKE_STDOUT", std::string(c.out));
    ScopedEnv err("KELMARIN_FAKE_STDERR", std::string(c.err));
    ScopedEnv code("KELMARIN_FAKE_EXIT", std::string(c.exit));
    EXPECT_EQ(server_version(tool_), c.want) << c.out << c.err;
  }
  EXPECT_EQ(server_version(bin_.path() / "no-such-server"), "unknown");
}

// ---- the diagnostic command ----------------------------------------------------

TEST(StoreDiagnostic, PrintsOneCompactRecordPerLineNewestFirst) {
  TempDir dir;
  const fs::path db = dir.path() / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  const std::string program = std::string(KELMARIN_BIN_DIR) + "/kelmarin-store";
  const Argv argv = {"/usr/bin/env", "QUINDLE_DB=" + db.string(), program};

  RunResult empty = run_capture(argv, seconds(30));
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "listing creates no store";

  store.record_success({"fp", "mh", 8192}, {{"-c", "8192"}, kTrail, "unknown", "A"});
  store.record_success({"fp", "mh", 4096}, {{"-c", "4096", "-ctk", "q8_0"}, kTrail, "unknown", "B"});
  const auto rows = store.list_configs();
  RunResult listed = run_capture(argv, seconds(30));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, dump_json(to_json(rows[0])) + "\n" + dump_json(to_json(rows[1])) + "\n");

  write_file(db, std::string(4096, 'z'));
  RunResult broken = run_capture(argv, seconds(30));
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find(db.string()), std::string::npos) << broken.err;
}

// ---- the listing command of the program --------------------------------------------

TEST(StoreListingCommand, EmptyStoreThenFourLinesPerRecordNewestFirst) {
  TempDir dir;
  const fs::path db = dir.path() / "fresh" / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  const Argv argv = {"/usr/bin/env", "QUINDLE_DB=" + db.string(), std::string(KELMARIN_BIN_DIR) + "/kelmarin",
                     "configs"};

  RunResult empty = run_capture(argv, seconds(30));
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "(empty \u2014 nothing persisted yet in " + db.string() + ")\n");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "listing creates no store";

  // Booted with less context than asked, -c not first; the server's version
  // text carries llama-server's own "version:" label.
  store.record_success({"fa11fa11fa11fa11", "0123456789abcdef", 8192},
                       {{"-ngl", "99", "-c", "4096"}, kTrail, "version: 4567 (1a2b3c)", "Llama 3 8B"});
  store.record_success({"fa11fa11fa11fa11", "fedcba9876543210", 4096},
                       {{"-c", "4096", "-ctk", "q8_0"}, kTrail, "unknown", ""});
  store.mark_superseded(1);
  store.record_hit(1);
  store.record_allocation(1, sample_allocation());
  // A name from a model file and a version line from a server program: they
  // cannot steer the terminal or pass for a line of the listing.
  store.record_success({"fa11fa11fa11fa11", "5555555555555555", 2048},
                       {{"-ngl", "99"}, kTrail, "version: 1\x1b[2J\rX", "evil\x1b[31mRED\x1b[0m\n#9 [active] FAKE"});
  const auto rows = store.list_configs();

  RunResult listed = run_capture(argv, seconds(30));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "=== persisted configs (" + db.string() + ") ===\n" +
            "#3 [active] evil\\x1b[31mRED\\x1b[0m\\n#9 [active] FAKE  ctx=2048  hits=0  " +
            rows[0].created_at + "\n" +
            "    booted : without -c (the server's default)\n" +
            "    flags  : -ngl 99\n" +
            "    server : 1\\x1b[2J\\rX   machine fa11fa11fa11fa11  model 5555555555555555\n" +
            "#2 [active] fedcba9876543210  ctx=4096  hits=0  " + rows[1].created_at + "\n" +
            "    booted : -c 4096\n" +
            "    flags  : -c 4096 -ctk q8_0\n" +
            "    server : unknown   machine fa11fa11fa11fa11  model fedcba9876543210\n" +
            "#1 [superseded] Llama 3 8B  ctx=8192  hits=1  " + rows[2].created_at + "\n" +
            "    booted : -c 4096\n" +
            "    flags  : -ngl 99 -c 4096\n" +
            "    server : 4567 (1a2b3c)   machine fa11fa11fa11fa11  model 0123456789abcdef\n" +
            "    memory : 0.66 GB allocated (measured)\n");

  write_file(db, std::string(4096, 'z'));
  RunResult broken = run_capture(argv, seconds(30));
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_NE(broken.err.find(db.string()), std::string::npos) << broken.err;
}

// ---- several processes at once ----------------------------------------------------

fs::path writer_program() { return fs::path(KELMARIN_STANDIN_DIR) / "store-writer"; }

TEST(StoreConcurrency, ThreeWritingProcessesLoseNothing) {
  TempDir dir;
  const fs::path db = dir.path() / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  constexpr int kWriters = 3;
  constexpr int kRows = 300;
  std::vector<ProcessPtr> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Process::start({writer_program().string(), db.string(), std::to_string(w),
                                      std::to_string(kRows)},
                                     dir.path() / ("writer" + std::to_string(w) + ".log")));
  }
  for (int w = 0; w < kWriters; ++w) {
    const auto code = writers[w]->wait(milliseconds(240000));
    if (!code) writers[w]->kill();
    std::ifstream log(dir.path() / ("writer" + std::to_string(w) + ".log"));
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(code, 0) << "writer " << w << ": " << text;
  }

  const auto rows = store.list_configs();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kWriters * kRows));
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& row : rows) seen.insert({row.flags.at(1), row.flags.at(2)});
  EXPECT_EQ(seen.size(), rows.size()) << "every (writer, row) pair arrives exactly once";
  EXPECT_EQ(store.list_events().size(), static_cast<std::size_t>(kWriters * kRows));
  EXPECT_EQ(raw_text(db, "PRAGMA integrity_check"), "ok");
}

TEST(StoreConcurrency, WriterKilledMidWriteLeavesASoundDatabase) {
  TempDir dir;
  const fs::path db = dir.path() / "configs.db";
  const ConfigStore store = ConfigStore::open(db);
  auto writer = Process::start({writer_program().string(), db.string(), "0", "1000000"},
                               dir.path() / "writer.log");
  // Let it get well into its writes, then kill it wherever it is.
  std::size_t before_kill = 0;
  for (int i = 0; i < 600 && before_kill < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    try {
      before_kill = store.list_configs().size();
    } catch (const std::runtime_error&) {
      // Not created yet.
    }
  }
  writer->kill();
  EXPECT_EQ(writer->wait(milliseconds(10000)), -9);
  ASSERT_GE(before_kill, 100u);

  // Opening recovers from any half-done transaction (hot journal).
  const auto rows = store.list_configs();
  EXPECT_GE(rows.size(), before_kill);
  EXPECT_EQ(raw_text(db, "PRAGMA integrity_check"), "ok");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].flags.at(2), std::to_string(rows.size() - 1 - i)) << "rows are whole and in order";
  }
  store.record_success({"fp", "mh", 1}, {{"-c", "1"}, kTrail, "unknown"});
  EXPECT_EQ(store.list_configs().size(), rows.size() + 1);
}

}  // namespace
}  // namespace kelmarin
