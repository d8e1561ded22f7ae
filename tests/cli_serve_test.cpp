// The command line as a user runs it: `kelmarin MODEL` launches the stand-in
// llama-server with the fake nvidia-smi beside it and a real SQLite file, serves
// until Ctrl-C, and leaves nothing running.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "llama_server.h"
#include "server_log.h"
#include "support/running_program.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGpuTools;
using testing::GgufWriter;
using testing::RunningProgram;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kKelmarin = fs::path(KELMARIN_BIN_DIR) / "kelmarin";
const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
const fs::path kEnergibridge = fs::path(KELMARIN_STANDIN_DIR) / "energibridge";

// 1 GB of weights, 32 layers, 8 KV heads of 128 (see the stand-in's memory
// rule): the planned full offload with an f16 cache at 8192 needs about 2.2 GiB.
constexpr int kRoomyMib = 8192;

class CliServe : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "served-model.gguf";
    GgufWriter::llama("Served 1B", 32, 8, 32768).write(model_, 1'000'000'000);
    set_free_mib(kRoomyMib);
    fs::create_directories(dir_.path() / "tmp");
    port_ = testing::free_port_block(16);
  }

  void TearDown() override {
    // Whatever a failed test left behind must not outlive it.
    for (int pid : testing::pids_with_arg(model_.string())) ::kill(pid, SIGKILL);
  }

  void set_free_mib(int mib, std::optional<double> power = std::nullopt) {
    Json state = {{"name", "Example GPU"}, {"total_mib", 12288}, {"free_mib", mib}, {"driver_version", "550.54"}};
    if (power) state["power_draw"] = *power;
    gpu_.set_state(state);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    auto e = gpu_.env();
    e["QUINDLE_DB"] = db_.string();
    e["HOME"] = dir_.path().string();
    e["TMPDIR"] = (dir_.path() / "tmp").string();  // server logs
    e["LLAMA_SERVER"] = std::nullopt;
    e["XDG_STATE_HOME"] = std::nullopt;  // server logs: HOME/.local/state/kelmarin/logs
    e["LLAMA_ARG_FLASH_ATTN"] = std::nullopt;
    e["FAKE_LLAMA_UNKNOWN_FLAG"] = std::nullopt;
    e["QUINDLE_ENERGIBRIDGE"] = std::nullopt;
    for (const char* knob : {"FAKE_LLAMA_LOAD_SECONDS", "FAKE_GPU_FREE_MIB", "LLAMA_API_KEY"}) e[knob] = std::nullopt;
    return e;
  }

  Argv args(std::vector<std::string> extra = {}) const {
    Argv argv = {kKelmarin.string(), model_.string(), "--port", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // The servers of this test's model that are running now.
  std::size_t servers_running() const { return testing::pids_with_arg(model_.string()).size(); }

  // The configurations the store holds now; none while kelmarin writes one.
  std::size_t configs_remembered() const {
    try {
      return store().list_configs().size();
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Runs kelmarin until it serves, then stops it with Ctrl-C; its output.
  std::string serve_and_stop(const Argv& argv, const std::map<std::string, std::optional<std::string>>& e) {
    RunningProgram k(argv, e);
    EXPECT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
    k.signal(SIGINT);
    EXPECT_EQ(k.wait(), 0) << k.output();
    EXPECT_TRUE(testing::eventually([&] { return servers_running() == 0; }));
    return k.output();
  }

  TempDir dir_;
  FakeGpuTools gpu_{fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}};
  fs::path model_;
  fs::path db_ = dir_.path() / "store" / "configs.db";
  // The store the runs wrote, read as the listings read it.
  ConfigStore store() const { return ConfigStore::open_read_only(db_); }
  int port_ = 0;
};

// The arguments a running process was started with (/proc).
Argv command_line_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Argv out;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

int endpoint_port(const std::string& out) {
  int port = 0;
  RE2::PartialMatch(out, R"(OpenAI endpoint: http://127\.0\.0\.1:(\d+)/v1   \(config: )", &port);
  return port;
}

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : split_lines(out))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

TEST_F(CliServe, ServesAChatUntilCtrlCAndLeavesNothingRunning) {
  RunningProgram k(args({"--server", kServer.string()}), env());
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  const std::string out = k.output();
  // Launch lines in order, after the plan report.
  const std::string expected =
      "\n=== launching with OOM-recovery (cache-aware) ===\n"
      "  [plan] attempt 0: BOOTED\n"
      "  [cache] nothing persisted for this (machine, model, ctx) \u2014 planned from scratch, now persisted\n"
      "\nBOOTED in ";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_EQ(out.find("llama-server: "), std::string::npos);  // --server: no provisioning
  EXPECT_NE(out.find("(config: -c 8192 -ngl 99)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("watchdog: ON \u2014 VRAM+health (measured). A restart is NOT invisible: the generation in "
                     "flight is lost.\n"),
            std::string::npos);
  EXPECT_EQ(out.find("energy probe"), std::string::npos);  // no tool, no line
  const int port = endpoint_port(out);
  ASSERT_EQ(port, port_);

  // A real chat through the endpoint it printed.
  const HttpResponse chat =
      http_post_json("http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions",
                     R"({"messages": [{"role": "user", "content": "hello"}], "max_tokens": 16})", 10s);
  ASSERT_EQ(chat.status, 200);
  EXPECT_EQ(parse_json(chat.body)["choices"][0]["message"]["content"], "Hello from the stand-in server.");
  ASSERT_EQ(servers_running(), 2u);  // kelmarin itself and its server

  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0);
  EXPECT_TRUE(testing::eventually([&] { return servers_running() == 0; }));
  EXPECT_EQ(store().list_configs().size(), 1u);
}

TEST_F(CliServe, EveryCacheDecisionIsShown) {
  // First launch of the key: planned and remembered.
  std::string out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  EXPECT_EQ(lines_starting(out, "  ["), (std::vector<std::string>{
                                            "  [plan] attempt 0: BOOTED",
                                            "  [cache] nothing persisted for this (machine, model, ctx) \u2014 "
                                            "planned from scratch, now persisted",
                                        }));
  EXPECT_EQ(out.find("watchdog: ON"), std::string::npos);  // --no-watchdog

  // Again: the remembered configuration boots directly.
  out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  EXPECT_EQ(lines_starting(out, "  ["), (std::vector<std::string>{
                                            "  [cache] attempt 0: BOOTED",
                                            "  [cache] known-good config booted directly (hit #1, skipped the plan)",
                                        }));

  // --no-cache: not read, not hit, but what boots is remembered.
  out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog", "--no-cache"}), env());
  EXPECT_EQ(lines_starting(out, "  [cache]"),
            std::vector<std::string>{"  [cache] --no-cache: persisted configs ignored for this run"});
  EXPECT_EQ(store().list_configs().size(), 2u);
  EXPECT_EQ(store().list_configs().back().hits, 1);

  // Less memory now: the remembered full offload no longer boots.
  set_free_mib(1900);
  out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  const auto trail = lines_starting(out, "  [");
  ASSERT_GE(trail.size(), 3u) << out;
  EXPECT_EQ(trail[0], "  [cache] attempt 0: OOM");
  EXPECT_EQ(trail[1].rfind("  [plan] attempt 0: ", 0), 0u);
  const std::string& booted = trail[trail.size() - 2];
  EXPECT_EQ(booted.substr(booted.size() - 8), ": BOOTED");
  EXPECT_EQ(trail.back(), "  [cache] persisted config no longer boots \u2014 superseded (kept as history), replanned");
  const std::string degraded_costs = lines_starting(out, "honest lossiness: ").at(0);

  // Roomy again: the plan is lossless, but the remembered degraded
  // configuration boots, and its cost is said as the plan's would be.
  set_free_mib(kRoomyMib);
  out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  EXPECT_NE(out.find("  [cache] known-good config booted directly (hit #1, skipped the plan)\n" + degraded_costs +
                     "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(lines_starting(out, "honest lossiness: ").size(), 1u) << out;

  // Nothing boots at all, under another key: no claim that anything was kept.
  set_free_mib(100);
  RunningProgram failed(args({"--server", kServer.string(), "--ctx", "4096"}), env());
  ASSERT_EQ(failed.wait(), 1) << failed.output();
  out = failed.output();
  const auto lines = lines_starting(out, "  [");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(),
            "  [cache] nothing persisted for this (machine, model, ctx) \u2014 planned from scratch; nothing booted, "
            "nothing persisted");
  EXPECT_NE(lines[lines.size() - 2].find("; backoff: floor reached"), std::string::npos) << out;
  EXPECT_NE(out.find("\nFAILED to boot even at the floor config. Honest: this model is too big for this GPU.\n"),
            std::string::npos);
  EXPECT_EQ(servers_running(), 0u);
}

// What the server reported it allocated, beside the estimate, in the BOOTED
// report, the store and `kelmarin configs`; a server that reports nothing
// (another build, or the user's own verbosity) costs one warning and no boot.
TEST_F(CliServe, TheBootedReportShowsWhatTheServerAllocated) {
  // A model with a tensor table (sparse on disk): 32 layers of K and V
  // (8 heads of 128) and a feed-forward block, and the token embedding.
  GgufWriter w = GgufWriter::llama("Served 1B", 32, 8, 32768);
  w.u32("llama.embedding_length", 2048).u32("llama.attention.head_count", 16);
  std::uint64_t at = 0;
  const auto add = [&](const std::string& name, std::uint64_t rows) {
    w.tensor(name, {2048, rows}, 1, at);
    at += 2048 * rows * 2;
  };
  add("token_embd.weight", 32000);
  for (int il = 0; il < 32; ++il) {
    const std::string b = "blk." + std::to_string(il) + ".";
    add(b + "attn_k.weight", 1024);
    add(b + "attn_v.weight", 1024);
    add(b + "ffn_up.weight", 5632);
  }
  w.data_bytes(at).write(model_);
  const auto file_mib = static_cast<double>(fs::file_size(model_)) / (1 << 20);
  // The stand-in's KV at 8192 cells: 32 layers x 8 heads x 128 x 2 bytes x (K + V).
  const double kv_mib = 32.0 * 8 * 128 * 2 * 2 * 8192 / (1 << 20);

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> yours;
    bool measured;
    const char* warning;  // a part of the one warning, when not measured
  };
  // --plan-only: the estimate as one more line before the plan's JSON line;
  // once a boot of the model was measured here, corrected by it.
  const auto plan_only = [&] {
    // On the same machine as the launches: the same GPU tools.
    const auto r = testing::run_with_env({kKelmarin.string(), model_.string(), "--plan-only"}, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = split_lines(r.out);
    EXPECT_GE(lines.size(), 3u) << r.out;
    if (lines.size() < 3) return std::string();
    EXPECT_EQ(lines.back().rfind("(plan-only) ", 0), 0u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], "") << r.out;
    return lines[lines.size() - 3];
  };
  const std::string estimated = plan_only();
  EXPECT_TRUE(RE2::FullMatch(estimated, R"(footprint: ~2\.\d\d GB \(weights 1\.14 GB GPU \+ 0\.13 GB CPU, KV 1\.07 GB, )"
                                        R"(compute 0\.\d\d GB, output 0\.00 GB\))"))
      << estimated;
  EXPECT_FALSE(fs::exists(db_)) << "a plan creates no store";

  const Case cases[] = {
      {"a server that logs its buffers at -lv 4", {}, {}, true, ""},
      {"a server that words them otherwise", {{"FAKE_LLAMA_NO_BUFFER_LOG", "1"}}, {}, false,
       "states none of its buffer sizes"},
      {"the user's own verbosity leaves them out", {}, {"--", "-lv", "3"}, false, "your own log verbosity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(db_);
    auto e = env();
    for (const auto& [k, v] : c.env) e[k] = v;
    Argv argv = args({"--server", kServer.string(), "--no-watchdog"});
    argv.insert(argv.end(), c.yours.begin(), c.yours.end());
    const std::string out = serve_and_stop(argv, e);
    // The raised verbosity is the launcher's business: not the configuration's.
    EXPECT_NE(out.find("(config: -c 8192 -ngl 99)\n"), std::string::npos) << out;
    const auto rows = store().list_configs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].flags, (FlagList{"-c", "8192", "-ngl", "99"}));
    const RunResult listed = run_capture({"/usr/bin/env", "QUINDLE_DB=" + db_.string(), kKelmarin.string(), "configs"},
                                         std::chrono::seconds(30));
    const auto memory_listed = lines_starting(listed.out, "    memory : ");
    const auto warnings = lines_starting(out, "  [memory] warning: ");
    if (c.measured) {
      const double total_mib = file_mib + kv_mib + 0.49 + 120.5 + 12.01;
      EXPECT_EQ(lines_starting(out, "memory  : "), std::vector<std::string>{"memory  : planned -> allocated"});
      for (const std::string line :
           {"  KV              1.07 GB -> 1.07 GB (measured)", "  weights on CPU  0.13 GB -> 0.00 GB (measured)",
            "  compute         "}) {
        EXPECT_NE(out.find("\n" + line), std::string::npos) << line << "\n" << out;
      }
      // The stand-in maps the whole file to its GPU, and reports 132.51 MiB of compute buffers.
      EXPECT_TRUE(RE2::PartialMatch(out, R"(\n  weights on GPU  1\.\d\d GB -> 1\.\d\d GB \(measured\)\n)")) << out;
      EXPECT_NE(out.find(" -> 0.14 GB (measured)\n  output "), std::string::npos) << out;
      EXPECT_TRUE(warnings.empty()) << out;
      ASSERT_TRUE(rows[0].allocated_mib);
      EXPECT_NEAR(*rows[0].allocated_mib, total_mib, 0.02);
      char expected[64];
      std::snprintf(expected, sizeof expected, "    memory : %.2f GB allocated (measured)", total_mib * (1 << 20) / 1e9);
      EXPECT_EQ(memory_listed, std::vector<std::string>{expected}) << listed.out;
      // The stand-in's weights (the whole file on the GPU) and buffers replace the estimate's.
      EXPECT_TRUE(RE2::FullMatch(plan_only(),
                                 R"(footprint: ~2\.\d\d GB \(weights 1\.\d\d GB GPU \+ 0\.00 GB CPU, KV 1\.07 GB, )"
                                 R"(compute 0\.14 GB, output 0\.00 GB\) corrected by a measured boot of this model )"
                                 R"(\(kv, compute, weights, output\))"))
          << plan_only();
    } else {
      EXPECT_EQ(out.find("(measured)"), std::string::npos) << out;
      const auto memory = lines_starting(out, "memory  : ");
      ASSERT_EQ(memory.size(), 1u) << out;
      EXPECT_TRUE(RE2::FullMatch(memory[0], R"(memory  : planned 2\.\d\d GB; allocated: not reported by the server)"))
          << memory[0];
      ASSERT_EQ(warnings.size(), 1u) << out;
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
      EXPECT_FALSE(rows[0].allocated_mib);
      EXPECT_TRUE(memory_listed.empty()) << listed.out;
    }
  }
}

TEST_F(CliServe, WithoutAWatchdogTheCommandEndsWithItsServer) {
  RunningProgram k(args({"--server", kServer.string(), "--no-watchdog"}), env());
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  for (int pid : testing::pids_with_arg(model_.string())) {
    if (pid != k.pid()) ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(k.wait(), 0);
  EXPECT_EQ(k.output().find("[watchdog"), std::string::npos);
}

TEST_F(CliServe, ATruncatedModelIsRefusedBeforeAnyLaunch) {
  // An interrupted download: a sound header and tensor table, half the data.
  GgufWriter w = GgufWriter::llama("Served 1B", 32, 8, 32768);
  w.tensor("token_embd.weight", {4096, 1000}, 1, 0).data_bytes(8'192'000);
  const std::uint64_t full = w.full_size();
  w.write(model_, full / 2);
  RunningProgram k(args({"--server", kServer.string()}), env());
  EXPECT_EQ(k.wait(), 1);
  const std::string out = k.output();
  EXPECT_NE(out.find("model file is truncated: " + std::to_string(full / 2) + " bytes, its tensors need " +
                     std::to_string(full) + " (an interrupted download?)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("launching"), std::string::npos) << out;
  EXPECT_EQ(out.find("attempt"), std::string::npos) << out;
  EXPECT_EQ(servers_running(), 0u);
}

// Servers that fail for reasons no rung can help: each says why, blames no
// memory, stops the ladder on the repeat and leaves its log where it says.
TEST_F(CliServe, AServerThatFailsAtEveryRungIsNamedForItsOwnError) {
  const fs::path bad_model = dir_.path() / "unsupported-model.gguf";
  GgufWriter w = GgufWriter::llama("Odd 1B", 32, 8, 32768);
  w.str("general.architecture", "unsupported-arch").write(bad_model, 1'000'000'000);
  struct Case {
    const char* what;
    std::string server;
    fs::path model;
    std::map<std::string, std::optional<std::string>> env;
    int free_mib;
    std::string cause;
  };
  const Case cases[] = {
      {"a model the server cannot load", kServer.string(), bad_model, {}, kRoomyMib,
       "error loading model architecture: unknown model architecture: 'unsupported-arch'"},
      {"an argument the server does not know", kServer.string(), model_, {{"FAKE_LLAMA_UNKNOWN_FLAG", "-ngl"}},
       kRoomyMib, "error: invalid argument: -ngl"},
      // Tight enough that the plan quantizes the KV cache without touching -fa.
      {"options that conflict", kServer.string(), model_, {{"LLAMA_ARG_FLASH_ATTN", "off"}}, 3000,
       "quantized V cache requires flash_attn to be enabled"},
      {"a program that only fails", "/bin/false", model_, {}, kRoomyMib, "exited with status 1 and wrote nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_free_mib(c.free_mib);
    auto e = env();
    for (const auto& [k, v] : c.env) e[k] = v;
    Argv argv = {kKelmarin.string(), c.model.string(), "--port", std::to_string(port_), "--server", c.server};
    RunningProgram k(argv, e);
    EXPECT_EQ(k.wait(), 1);
    const std::string out = k.output();
    EXPECT_EQ(out.find("too big"), std::string::npos) << out;
    EXPECT_NE(out.find("FAILED: llama-server exits at every configuration tried, and not for lack of memory. "
                       "Its last error: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.cause + "\n"), std::string::npos) << out;
    // The second rung failed alike: the ladder stopped there.
    const auto attempts = lines_starting(out, "  [plan] attempt ");
    ASSERT_EQ(attempts.size(), 2u) << out;
    EXPECT_EQ(attempts[1].substr(attempts[1].find(": ") + 2),
              "died; stopped: the same error at two configurations; another rung cannot help");
    std::string log;
    ASSERT_TRUE(RE2::PartialMatch(out, R"(\nserver log: ([^\n]+)\n)", &log)) << out;
    EXPECT_EQ(fs::path(log).parent_path(), dir_.path() / ".local" / "state" / "kelmarin" / "logs");
    std::ifstream in(log);
    ASSERT_TRUE(in) << log;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.server != "/bin/false") {
      EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    }
    EXPECT_EQ(servers_running(), 0u);
    ++port_;  // a fresh port for the next case... and the ladder's second
    ++port_;
  }
}

// Each attempt's line is out the moment that attempt ends, long before the
// launch does; through a pipe there is no updating line.
TEST_F(CliServe, AttemptLinesAppearAsTheyHappen) {
  set_free_mib(100);  // out of memory at every rung down to the floor, each load taking a second
  auto e = env();
  e["FAKE_LLAMA_LOAD_SECONDS"] = "1";
  RunningProgram k(args({"--server", kServer.string()}), e);
  ASSERT_TRUE(k.wait_for_output("  [plan] attempt 0: OOM; backoff: ")) << k.output();
  // The next attempt's second of loading has only begun.
  EXPECT_EQ(k.output().find("attempt 1:"), std::string::npos) << k.output();
  EXPECT_EQ(k.output().find("FAILED"), std::string::npos) << k.output();
  EXPECT_EQ(k.wait(), 1);
  const std::string out = k.output();
  const auto attempts = lines_starting(out, "  [plan] attempt ");
  ASSERT_GE(attempts.size(), 2u) << out;
  EXPECT_NE(attempts.back().find("floor reached"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

// On a terminal (script(1) gives kelmarin one) a line rewritten in place says
// where the attempt stands while the server loads; it is cleared before the
// attempt's own line.
TEST_F(CliServe, OnATerminalTheAttemptInProgressIsOneUpdatingLine) {
  auto e = env();
  e["FAKE_LLAMA_LOAD_SECONDS"] = "2.5";
  std::string command;
  for (const auto& a : args({"--server", kServer.string(), "--no-watchdog"})) command += "'" + a + "' ";
  RunningProgram k({"/usr/bin/script", "-qfec", command, "/dev/null"}, e);
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  const std::string out = k.output();
  // Drawn when loading begins, then again each second while it goes on.
  const std::string loading = "\r\x1b[K  attempt 0: loading ";
  EXPECT_NE(out.find(loading + "0s"), std::string::npos) << out;
  std::size_t redraws = 0;
  for (auto at = out.find(loading); at != std::string::npos; at = out.find(loading, at + 1)) ++redraws;
  EXPECT_GE(redraws, 2u) << out;
  // Cleared, then the attempt's line at the start of its own line.
  EXPECT_NE(out.find("\r\x1b[K  [plan] attempt 0: BOOTED"), std::string::npos) << out;
  // Ctrl-C to kelmarin itself (script's child), which then ends with status 0.
  for (int pid : testing::pids_with_arg(model_.string())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == kKelmarin) ::kill(pid, SIGINT);
  }
  EXPECT_EQ(k.wait(), 0);
  EXPECT_TRUE(testing::eventually([&] { return servers_running() == 0; }));
}

TEST_F(CliServe, ProvisionedThroughLlamaServer) {
  auto e = env();
  e["LLAMA_SERVER"] = kServer.string();
  const std::string out = serve_and_stop(args({"--no-watchdog"}), e);
  const std::string announced = "using $LLAMA_SERVER override (not the pinned, SHA256-verified build): " +
                                kServer.string() + "\nllama-server: " + kServer.string() + "\n";
  EXPECT_NE(out.find(announced), std::string::npos) << out;
  // Provisioning comes after the plan report and before the launch.
  EXPECT_LT(out.find("flags : "), out.find(announced));
  EXPECT_LT(out.find(announced), out.find("=== launching"));
}

TEST_F(CliServe, AFailedProvisioningSaysHowToGoOnWithoutIt) {
  auto e = env();
  e["QUINDLE_SERVER_BASE_URL"] = "http://127.0.0.1:1/offline";  // nothing listens there
  RunningProgram k(args(), e);
  EXPECT_EQ(k.wait(), 1);
  const std::string out = k.output();
  const auto errors = lines_starting(out, "kelmarin: error: ");
  ASSERT_EQ(errors.size(), 1u) << out;
  EXPECT_NE(out.find(errors[0] + "\nkelmarin: hint: pass --server PATH or set LLAMA_SERVER to use a llama-server you "
                                 "have\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("=== launching"), std::string::npos);
}

TEST_F(CliServe, AnApiKeyIsUsedButNeverPrintedOrStored) {
  const std::string key = "sk-cli-7f3a9e1c";
  auto e = env();
  e["LLAMA_API_KEY"] = key;
  const std::string out = serve_and_stop(args({"--server", kServer.string()}), e);
  EXPECT_NE(out.find("  [plan] attempt 0: BOOTED\n"), std::string::npos) << out;  // nothing given up
  EXPECT_EQ(out.find(key), std::string::npos);
  std::ifstream db(db_, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find(key), std::string::npos);
}

// kelmarin with its standard output and error in a pipe whose reading end the
// test holds, as `kelmarin MODEL | head` has: closing it is what head does.
class PipedKelmarin {
 public:
  PipedKelmarin(const Argv& argv, const std::map<std::string, std::optional<std::string>>& env,
                const fs::path& fifo)
      : fifo_(fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    read_fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ScopedEnv scoped;
    for (const auto& [name, value] : env) scoped.set(name, value);
    proc_ = Process::start(argv, fifo);  // the reader is open, so this opens at once
  }
  ~PipedKelmarin() {
    close_reader();
    if (proc_) proc_->stop(5s);
  }
  // Reads until the output holds `text`; false when the program ended first.
  bool read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{read_fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      char buf[4096];
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n > 0) got_.append(buf, static_cast<std::size_t>(n));
      if (n == 0 && proc_->poll()) return false;
    }
    return true;
  }
  void close_reader() {
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
  }
  Process& proc() { return *proc_; }

 private:
  fs::path fifo_;
  int read_fd_ = -1;
  ProcessPtr proc_;
  std::string got_;
};

// What the server that `pid` runs has written to its log so far (its
// standard output is the log file).
std::string server_log_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fd/1");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A chat request sent over a socket the test keeps open: the server works on
// it until its reply time is up.
class ChatInFlight {
 public:
  explicit ChatInFlight(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the server");
    const std::string body = R"({"messages": [{"role": "user", "content": "a long answer"}], "max_tokens": 256})";
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~ChatInFlight() { ::close(fd_); }

 private:
  int fd_ = -1;
};

enum class Phase { Booting, Serving, RequestInFlight };
constexpr int kClosedPipe = 0;  // in place of a signal: the reader of its output goes away

// However kelmarin ends (an interrupt, a hang-up, a quit, SIGKILL, a closed
// output) and whatever it is doing then, no server of its tree is left
// running, and neither is its guardian. A closed output ends nothing: it
// serves on.
TEST_F(CliServe, NoServerOutlivesKelmarinHoweverItEnds) {
  struct Row {
    int how;
    Phase phase;
    int status;
  };
  const std::vector<Row> rows = {
      {SIGINT, Phase::Booting, 130},         {SIGTERM, Phase::Booting, 143},
      {SIGHUP, Phase::Booting, 129},         {SIGQUIT, Phase::Booting, 131},
      {SIGKILL, Phase::Booting, -SIGKILL},   {SIGINT, Phase::Serving, 0},
      {SIGTERM, Phase::Serving, 0},          {SIGHUP, Phase::Serving, 0},
      {SIGQUIT, Phase::Serving, 0},          {SIGKILL, Phase::Serving, -SIGKILL},
      {SIGINT, Phase::RequestInFlight, 0},   {SIGTERM, Phase::RequestInFlight, 0},
      {SIGHUP, Phase::RequestInFlight, 0},   {SIGQUIT, Phase::RequestInFlight, 0},
      {SIGKILL, Phase::RequestInFlight, -SIGKILL},
      {kClosedPipe, Phase::Booting, 0},      {kClosedPipe, Phase::Serving, 0},
  };
  const char* const phase_names[] = {"booting", "serving", "a request in flight"};
  const auto nothing_left = [&] {
    return servers_running() == 0 && testing::guardians_with_arg(model_.string()).empty();
  };
  int row_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.how == kClosedPipe ? "closed output" : strsignal(row.how)) + " while " +
                 phase_names[static_cast<int>(row.phase)]);
    auto e = env();
    e["FAKE_LLAMA_LOAD_SECONDS"] = row.phase == Phase::Booting ? "2" : "0.1";
    e["FAKE_LLAMA_REPLY_SECONDS"] = "120";  // a chat stays in flight; the boot check does not
    const Argv argv = args({"--server", kServer.string(), "--no-cache"});
    const auto server_pid = [&](int kelmarin) {
      for (int pid : testing::pids_with_arg(model_.string()))
        if (pid != kelmarin) return pid;
      return 0;
    };
    // The same, once it runs the server's program: a child between its fork
    // and its exec still runs kelmarin's, with kelmarin's arguments, and a
    // signal to kelmarin then would land in the middle of a start.
    const auto exec_server_pid = [&](int kelmarin) {
      for (int pid : testing::pids_with_arg(model_.string())) {
        std::error_code ec;
        if (pid != kelmarin && fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), kServer, ec))
          return pid;
      }
      return 0;
    };

    if (row.how == kClosedPipe) {
      const std::size_t remembered = configs_remembered();
      PipedKelmarin k(argv, e, dir_.path() / ("out-" + std::to_string(row_number++)));
      ASSERT_TRUE(k.read_until(row.phase == Phase::Booting ? "=== launching" : "Ctrl-C to stop."));
      k.close_reader();
      // Its next lines go nowhere: the BOOTED line, then the watchdog's lines
      // about a server killed under it, which it replaces as it serves on.
      // The boot is proven once kelmarin remembers it; a server that answers
      // /health may still be in its boot check, and killed there it is only
      // a failed attempt, which the ladder follows on the next port.
      // The endpoint answers once kelmarin serves what booted, a moment after
      // it remembered it.
      ASSERT_TRUE(testing::eventually([&] { return configs_remembered() > remembered; }, 30s));
      ASSERT_TRUE(testing::eventually([&] { return healthy(port_); }, 30s));
      const int first = server_pid(k.proc().pid());
      ::kill(first, SIGKILL);
      EXPECT_TRUE(testing::eventually([&] {
        const int now = server_pid(k.proc().pid());
        return now != 0 && now != first && healthy(port_);
      }, 30s));
      EXPECT_FALSE(k.proc().poll().has_value()) << "a closed output ended kelmarin";
      ::kill(k.proc().pid(), SIGINT);
      EXPECT_EQ(k.proc().wait(30s), 0);
      EXPECT_TRUE(testing::eventually(nothing_left));
      continue;
    }

    RunningProgram k(argv, e);
    if (row.phase == Phase::Booting) {
      ASSERT_TRUE(k.wait_for_output("=== launching"));
      ASSERT_TRUE(testing::eventually([&] { return exec_server_pid(k.pid()) != 0; })) << k.output();
    } else {
      ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
    }
    std::optional<ChatInFlight> chat;
    if (row.phase == Phase::RequestInFlight) {
      const int server = exec_server_pid(k.pid());
      chat.emplace(port_);
      ASSERT_TRUE(testing::eventually([&] {
        return server_log_of(server).find("processing task") != std::string::npos;
      }));
    }
    k.signal(row.how);
    // A server busy with a request ignores the first stop request until the
    // request ends: kelmarin ends it within its grace all the same.
    EXPECT_EQ(k.wait(30s), row.status) << k.output();
    EXPECT_TRUE(testing::eventually(nothing_left)) << k.output();
  }
}

// A --server wrapper whose --version query hangs: it runs a shell marked
// "{script} version query" that sleeps. The server itself runs behind it.
fs::path slow_version_server(const fs::path& dir) {
  const fs::path script = dir / "slow-version-server";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "if [ \"$1\" = --version ]; then /bin/sh -c '/bin/sleep 600; :' \"$0 version query\"; exit 0; fi\n"
                        << "exec '" << kServer.string() << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// However kelmarin ends while it asks the server's version (after the boot,
// for the configuration it remembers), the query ends with it, with its
// whole tree, and so does the server: nothing of the run is left, and the
// interrupt does not wait for the query's time limit.
TEST_F(CliServe, NothingOfAVersionQueryOutlivesKelmarin) {
  const fs::path wrapper = slow_version_server(dir_.path());
  const std::string query = wrapper.string() + " version query";
  const std::pair<int, int> rows[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGKILL, -SIGKILL}};
  for (const auto& [sig, status] : rows) {
    SCOPED_TRACE(strsignal(sig));
    RunningProgram k(args({"--server", wrapper.string(), "--no-cache"}), env());
    ASSERT_TRUE(testing::eventually([&] { return !testing::pids_with_arg(query).empty(); }, 60s)) << k.output();
    k.signal(sig);
    EXPECT_EQ(k.wait(30s), status) << k.output();
    EXPECT_TRUE(testing::eventually([&] {
      return testing::pids_with_arg(dir_.path().string()).empty() &&
             testing::guardians_with_arg(model_.string()).empty();
    })) << "left running: " << testing::pids_with_arg(dir_.path().string()).size();
  }
}

// An unwritable log folder costs no launch, as an unwritable store costs
// none: one warning, and the server logs to a private temporary file, which
// is the log path shown.
TEST_F(CliServe, AnUnwritableLogFolderCostsOnlyAWarning) {
  auto e = env();
  const fs::path state_file = dir_.path() / "state-file";
  std::ofstream(state_file) << "not a folder";
  e["XDG_STATE_HOME"] = state_file.string();  // the logs would go below a file
  const std::string out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), e);
  EXPECT_EQ(lines_starting(out, "  [log] warning: "),
            std::vector<std::string>{"  [log] warning: cannot create the log directory " +
                                     (state_file / "kelmarin" / "logs").string() +
                                     ": Not a directory; server logs go to private temporary files instead"})
      << out;
  const auto shown = lines_starting(out, "server log: ");
  ASSERT_EQ(shown.size(), 1u) << out;
  const fs::path log = shown[0].substr(std::string("server log: ").size());
  EXPECT_EQ(log.parent_path(), dir_.path() / "tmp");
  EXPECT_TRUE(RE2::FullMatch(log.filename().string(), R"(kelmarin-served-model-\w{6}\.log)")) << log;
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("main: model loaded"), std::string::npos) << text;
}

TEST_F(CliServe, TheWatchdogRestartsTheServerAndCtrlCStopsTheNewOne) {
  RunningProgram k(args({"--server", kServer.string()}), env());
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  std::vector<int> first;
  for (int pid : testing::pids_with_arg(model_.string()))
    if (pid != k.pid()) first.push_back(pid);
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0], SIGKILL);

  ASSERT_TRUE(k.wait_for_output("[watchdog:recovered]", 60s)) << k.output();
  const std::string out = k.output();
  EXPECT_NE(out.find("  [watchdog:critical] server process died (exit -9) \u2014 controlled restart (the generation "
                     "in flight is LOST; that is the honest cost). VRAM now: "),
            std::string::npos)
      << out;
  // A killed server with nothing about memory in its log gets its configuration back, on its
  // private port; the endpoint stays where it was and answers again.
  EXPECT_TRUE(RE2::PartialMatch(out, "at the same config \\(no sign of memory trouble\\) on port \\d+ \u2014 flags: "
                                     "-c 8192 -ngl 99\n"))
      << out;
  EXPECT_EQ(endpoint_port(out), port_);
  EXPECT_EQ(out.find("OpenAI endpoint moved"), std::string::npos) << out;
  EXPECT_TRUE(testing::eventually([&] { return healthy(port_); }));
  // The replacement is as private as the first: its key in a file, none on
  // its command line, and asked for.
  std::vector<int> now;
  for (int pid : testing::pids_with_arg(model_.string()))
    if (pid != k.pid()) now.push_back(pid);
  ASSERT_EQ(now.size(), 1u);
  ASSERT_NE(now[0], first[0]);
  const Argv relaunched = command_line_of(now[0]);
  const auto key_file = std::find(relaunched.begin(), relaunched.end(), "--api-key-file");
  ASSERT_NE(key_file, relaunched.end()) << join(relaunched, " ");
  EXPECT_EQ(std::find(relaunched.begin(), relaunched.end(), "--api-key"), relaunched.end());
  const auto upstream = std::find(relaunched.begin(), relaunched.end(), "--port");
  ASSERT_NE(upstream, relaunched.end());
  EXPECT_NE(std::stoi(*(upstream + 1)), port_);
  EXPECT_EQ(http_get("http://127.0.0.1:" + *(upstream + 1) + "/v1/models", 5s).status, 401);
  EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port_) + "/v1/models", 5s).status, 200);

  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0);
  EXPECT_TRUE(testing::eventually([&] { return servers_running() == 0; }));

  // The next launch for the same key starts from what survived: the launch's own row.
  const std::string next = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  EXPECT_NE(next.find("  [cache] attempt 0: BOOTED\n"
                      "  [cache] known-good config booted directly (hit #1, skipped the plan)\n"),
            std::string::npos)
      << next;
  EXPECT_NE(next.find("(config: -c 8192 -ngl 99)"), std::string::npos) << next;
  const auto events = store().list_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "watchdog-restart");
}

// Names from a model file, a model path, a server's log and a store path
// reach the terminal escaped: none can clear the screen, set its title,
// return the cursor or print a line that passes for one of ours. Through the
// report, the trail, the log path and the watchdog's lines.
TEST_F(CliServe, OutsideTextIsShownEscaped) {
  const fs::path model = dir_.path() / "evil\n\x1b[2J.gguf";
  GgufWriter::llama("evil\x1b[31mRED\x1b[0m\nFAKE: BOOTED\r", 32, 8, 32768).write(model, 1'000'000'000);
  // The first launch dies saying so with escape sequences; the others are
  // the stand-in's.
  const fs::path server = dir_.path() / "llama-server";
  const fs::path failed_once = dir_.path() / "failed-once";
  const std::string mark = "'" + failed_once.string() + "'";
  std::ofstream(server) << "#!/bin/sh\n"
                        << "case \" $* \" in *\" --port \"*)\n"
                        << "  if [ ! -e " << mark << " ]; then : > " << mark << "\n"
                        << "    printf 'error: \\033[2Jscreen wiped \\033]0;title\\007\\n' >&2\n"
                        << "    exit 1\n"
                        << "  fi;;\n"
                        << "esac\n"
                        << "exec '" << kServer.string() << "' \"$@\"\n";
  fs::permissions(server, fs::perms::owner_all);
  const fs::path db = dir_.path() / "store\x1b[2J\nFAKE" / "configs.db";
  auto e = env();
  e["QUINDLE_DB"] = db.string();

  RunningProgram k(
      {kKelmarin.string(), model.string(), "--port", std::to_string(port_), "--server", server.string()}, e);
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  // The store cannot take the watchdog's restart: it says so, naming the path.
  fs::rename(db, db.string() + ".kept");
  fs::create_directory(db);
  const auto servers = testing::pids_with_arg(model.string());
  for (int pid : servers)
    if (pid != k.pid()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(k.wait_for_output("[watchdog:warning]", 60s)) << k.output();
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0);
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(model.string()).empty(); }));

  const std::string out = k.output();
  const auto control = std::find_if(out.begin(), out.end(),
                                    [](unsigned char c) { return (c < 0x20 && c != '\n') || c == 0x7f; });
  EXPECT_EQ(control, out.end()) << "a control character at " << (control - out.begin()) << " of:\n" << out;
  EXPECT_TRUE(lines_starting(out, "FAKE").empty()) << out;
  EXPECT_NE(out.find("\nmodel : evil\\x1b[31mRED\\x1b[0m\\nFAKE: BOOTED\\r  (1.0 GB, llama, 32 layers)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n      server said: error: \\x1b[2Jscreen wiped \\x1b]0;title\\x07\n"),
            std::string::npos)
      << out;
  const auto logs = lines_starting(out, "server log: ");
  ASSERT_EQ(logs.size(), 1u) << out;
  EXPECT_NE(logs[0].find("evil\\n\\x1b[2J"), std::string::npos) << logs[0];
  const std::string shown_db = dir_.path().string() + "/store\\x1b[2J\\nFAKE/configs.db";
  EXPECT_EQ(lines_starting(out, "  [watchdog:warning] could not record the restart in " + shown_db + ": ").size(),
            1u)
      << out;
}

TEST_F(CliServe, OneEnergyObservationWhenTheToolWorks) {
  for (const std::optional<double> power : {std::optional<double>(), std::optional<double>(71.25)}) {
    SCOPED_TRACE(power ? "GPU power" : "no GPU power");
    set_free_mib(kRoomyMib, power);
    auto e = env();
    e["QUINDLE_ENERGIBRIDGE"] = kEnergibridge.string();
    e["FAKE_EB_WATTS"] = "12";
    e["PATH"] = *e["PATH"] + ":/usr/bin:/bin";  // the probe's own `sleep 1`
    const std::string out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), e);
    const auto line = lines_starting(out, "energy probe: ");
    ASSERT_EQ(line.size(), 1u) << out;
    std::string cpu;
    ASSERT_TRUE(RE2::FullMatch(line[0],
                               "energy probe: ON \\(EnergiBridge\\) \u2014 cpu ([0-9.]+) W, gpu " +
                                   std::string(power ? "71\\.25" : "n/a") +
                                   " W \\(measured, observation only \u2014 no quindle action depends on it\\)",
                               &cpu))
        << line[0];
    EXPECT_NEAR(std::stod(cpu), 12.0, 1.0);
    // Before "Ctrl-C to stop.", after the BOOTED line.
    EXPECT_LT(out.find("BOOTED in"), out.find("energy probe: "));
    EXPECT_LT(out.find("energy probe: "), out.find("Ctrl-C to stop."));
  }
  const auto events = store().list_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev.kind, "energy-observation");
    EXPECT_EQ(ev.detail.size(), 4u);
    EXPECT_EQ(ev.detail["scope"], "cpu package (RAPL)");
    EXPECT_EQ(ev.detail["source"], "measured");
  }
  EXPECT_EQ(dump_json(events[0].detail["gpu_power_w"]), "71.25");  // newest first
  EXPECT_TRUE(events[1].detail["gpu_power_w"].is_null());
  EXPECT_EQ(events[0].detail.begin().key(), "cpu_power_w_avg");
}

}  // namespace
}  // namespace kelmarin
