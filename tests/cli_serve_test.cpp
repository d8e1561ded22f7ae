// The command line as a user runs it: `kelmarin MODEL` launches the stand-in
// llama-server with the fake nvidia-smi beside it and a real SQLite file, serves
// until Ctrl-C, and leaves nothing running.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <csignal>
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
#include "recover.h"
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
  int port_ = 0;
};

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
      "  [cache] nothing persisted for this (machine, model, ctx) \u2014 planned from scratch, now persisted\n"
      "  [plan] attempt 0: BOOTED\n"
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
  EXPECT_EQ(list_configs(db_).size(), 1u);
}

TEST_F(CliServe, EveryCacheDecisionIsShown) {
  // First launch of the key: planned and remembered.
  std::string out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  EXPECT_EQ(lines_starting(out, "  ["), (std::vector<std::string>{
                                            "  [cache] nothing persisted for this (machine, model, ctx) \u2014 "
                                            "planned from scratch, now persisted",
                                            "  [plan] attempt 0: BOOTED",
                                        }));
  EXPECT_EQ(out.find("watchdog: ON"), std::string::npos);  // --no-watchdog

  // Again: the remembered configuration boots directly.
  out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  EXPECT_EQ(lines_starting(out, "  ["), (std::vector<std::string>{
                                            "  [cache] known-good config booted directly (hit #1, skipped the plan)",
                                            "  [cache] attempt 0: BOOTED",
                                        }));

  // --no-cache: not read, not hit, but what boots is remembered.
  out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog", "--no-cache"}), env());
  EXPECT_EQ(lines_starting(out, "  [cache]"),
            std::vector<std::string>{"  [cache] --no-cache: persisted configs ignored for this run"});
  EXPECT_EQ(list_configs(db_).size(), 2u);
  EXPECT_EQ(list_configs(db_).back().hits, 1);

  // Less memory now: the remembered full offload no longer boots.
  set_free_mib(1900);
  out = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  const auto trail = lines_starting(out, "  [");
  ASSERT_GE(trail.size(), 3u) << out;
  EXPECT_EQ(trail[0], "  [cache] persisted config no longer boots \u2014 superseded (kept as history), replanned");
  EXPECT_EQ(trail[1], "  [cache] attempt 0: OOM");
  EXPECT_EQ(trail[2].rfind("  [plan] attempt 0: ", 0), 0u);
  EXPECT_EQ(trail.back().substr(trail.back().size() - 8), ": BOOTED");

  // Nothing boots at all, under another key: no claim that anything was kept.
  set_free_mib(100);
  RunningProgram failed(args({"--server", kServer.string(), "--ctx", "4096"}), env());
  ASSERT_EQ(failed.wait(), 1) << failed.output();
  out = failed.output();
  const auto lines = lines_starting(out, "  [");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "  [cache] nothing persisted for this (machine, model, ctx) \u2014 planned from scratch; nothing booted, "
            "nothing persisted");
  EXPECT_NE(lines.back().find("; backoff: floor reached"), std::string::npos) << out;
  EXPECT_NE(out.find("\nFAILED to boot even at the floor config. Honest: this model is too big for this GPU.\n"),
            std::string::npos);
  EXPECT_EQ(servers_running(), 0u);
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

TEST_F(CliServe, AnInterruptDuringASlowBootLeavesNoServer) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "Ctrl-C" : "SIGTERM");
    auto e = env();
    e["FAKE_LLAMA_LOAD_SECONDS"] = "60";
    RunningProgram k(args({"--server", kServer.string()}), e);
    ASSERT_TRUE(k.wait_for_output("=== launching"));
    // The server has started and is still loading.
    ASSERT_TRUE(testing::eventually([&] { return servers_running() >= 2; })) << k.output();  // kelmarin, server
    k.signal(sig);
    EXPECT_EQ(k.wait(), sig == SIGINT ? 130 : 143);
    EXPECT_TRUE(testing::eventually([&] { return servers_running() == 0; }));
    EXPECT_EQ(k.output().find("BOOTED"), std::string::npos);
    EXPECT_TRUE(list_configs(db_).empty());
  }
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
  // A killed server with nothing about memory in its log gets its configuration back.
  EXPECT_NE(out.find("at the same config (no sign of memory trouble) on port " + std::to_string(port_) +
                     " \u2014 flags: -c 8192 -ngl 99\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(testing::eventually([&] { return healthy(port_); }));

  k.signal(SIGINT);
  EXPECT_EQ(k.wait(), 0);
  EXPECT_TRUE(testing::eventually([&] { return servers_running() == 0; }));

  // The next launch for the same key starts from what survived: the launch's own row.
  const std::string next = serve_and_stop(args({"--server", kServer.string(), "--no-watchdog"}), env());
  EXPECT_NE(next.find("  [cache] known-good config booted directly (hit #1, skipped the plan)\n"
                      "  [cache] attempt 0: BOOTED\n"),
            std::string::npos)
      << next;
  EXPECT_NE(next.find("(config: -c 8192 -ngl 99)"), std::string::npos) << next;
  const auto events = list_events(db_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "watchdog-restart");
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
  const auto events = list_events(db_);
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
