// Cost of one store lookup, opening the connection and applying the schema
// included, on a store of a handful of rows and on one of 100,000 rows.
//
//   build/bin/kelmarin_bench --benchmark_filter=StoreLookup
//
// The large store holds 1,000 machines x 100 models x one context each, with
// realistic flag lists and trails, filled in one transaction; the looked-up key
// holds one row in both stores.
#include "store.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kelmarin::Json;

std::string hex16(std::int64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

fs::path make_store(std::int64_t rows) {
  const fs::path db = fs::temp_directory_path() /
                      ("kelmarin-store-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rows) + ".db");
  fs::remove(db);
  const kelmarin::ConfigStore store = kelmarin::ConfigStore::open(db);
  store.lookup({"", "", 0});  // the schema, as the store makes it
  const std::string flags = kelmarin::dump_json(Json::array({"-c", "8192", "-ngl", "99", "-fa", "on", "-ctk", "q8_0",
                                                             "-ctv", "q8_0"}));
  const std::string trail = kelmarin::dump_json(Json::array(
      {Json{{"phase", "plan"}, {"attempt", 0}, {"port", 8080}, {"flags", Json::array({"-c", "8192", "-ngl", "99"})},
            {"result", "OOM; backoff: KV f16 -> q8_0 + flash-attn (keep context)"}},
       Json{{"phase", "plan"}, {"attempt", 1}, {"port", 8081}, {"flags", Json::parse(flags)}, {"result", "BOOTED"},
            {"server_log", "/tmp/llama-server-abcdef.log"}}}));
  SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(conn);
  SQLite::Statement insert(conn,
                           "INSERT INTO configs (machine_fingerprint, model_hash, model_name, want_ctx, flags, trail,"
                           " server_version, created_at) VALUES (?, ?, 'Bench Model', 8192, ?, ?,"
                           " 'version: 4567 (1a2b3c)', '2026-01-01T00:00:00')");
  for (std::int64_t i = 0; i < rows; ++i) {
    insert.bind(1, hex16(i / 100));
    insert.bind(2, hex16(i % 100));
    insert.bind(3, flags);
    insert.bind(4, trail);
    insert.exec();
    insert.reset();
  }
  tx.commit();
  return db;
}

// The stores made so far, by row count; their files go when the program ends.
struct Stores {
  std::map<std::int64_t, fs::path> paths;
  ~Stores() {
    std::error_code ec;
    for (const auto& [rows, path] : paths) fs::remove(path, ec);
  }
};

const fs::path& store_of(std::int64_t rows) {
  static Stores stores;
  auto it = stores.paths.find(rows);
  if (it == stores.paths.end()) it = stores.paths.emplace(rows, make_store(rows)).first;
  return it->second;
}

void StoreLookup(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const auto store = kelmarin::ConfigStore::open(store_of(rows));
  const std::string machine = hex16((rows - 1) / 100);
  const std::string model = hex16((rows - 1) % 100);
  for (auto _ : state) {
    auto found = store.lookup({machine, model, 8192});
    if (!found) state.SkipWithError("the key was not found");
    benchmark::DoNotOptimize(found);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(StoreLookup)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

void StoreLookupMiss(benchmark::State& state) {
  const auto store = kelmarin::ConfigStore::open(store_of(state.range(0)));
  for (auto _ : state) {
    auto found = store.lookup({"no-such-machine", "no-such-model", 8192});
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(StoreLookupMiss)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
