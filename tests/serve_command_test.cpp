// `kelmarin serve` as a user runs it: the stand-in llama-server and nvidia-smi,
// two models in a --models-dir, a chat to each through the one port, then
// `kelmarin stop` from another process; nothing of it runs afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/running_program.h"
#include "util/http_client.h"
#include "util/json.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGpuTools;
using testing::RunningProgram;
using testing::TempDir;

const fs::path kKelmarin = fs::path(KELMARIN_BIN_DIR) / "kelmarin";
const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";

class ServeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_.set_state(Json{{"name", "Example GPU"}, {"total_mib", 24576}, {"free_mib", 20000}, {"driver_version", "550.54"}});
    fs::create_directories(models_);
    fs::create_directories(dir_.path() / "tmp");
    for (const char* name : {"first", "second"})
      testing::GgufWriter::llama(std::string("Serve ") + name, 8, 8, 32768).write(models_ / (std::string(name) + ".gguf"),
                                                                                 100'000'000);
    port_ = testing::free_port_block(1);
  }
  void TearDown() override {
    for (int pid : testing::pids_with_arg(models_.string())) ::kill(pid, SIGKILL);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    auto e = gpu_.env();
    const fs::path home = dir_.path();
    e["HOME"] = home.string();
    e["TMPDIR"] = (home / "tmp").string();
    e["QUINDLE_DB"] = (home / "configs.db").string();
    e["XDG_DATA_HOME"] = (home / "data").string();
    e["XDG_CONFIG_HOME"] = (home / "config").string();
    e["XDG_CACHE_HOME"] = (home / "cache").string();
    e["XDG_STATE_HOME"] = (home / "state").string();
    e["XDG_RUNTIME_DIR"] = (home / "run").string();
    for (const char* name : {"LLAMA_CACHE", "HF_HOME", "HF_HUB_CACHE", "LLAMA_SERVER", "LLAMA_API_KEY",
                             "FAKE_LLAMA_LOAD_SECONDS", "FAKE_GPU_FREE_MIB", "LLAMA_ARG_FLASH_ATTN"})
      e[name] = std::nullopt;
    return e;
  }

  std::size_t servers() const { return testing::pids_with_arg(models_.string()).size(); }

  TempDir dir_;
  FakeGpuTools gpu_{fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}};
  fs::path models_ = dir_.path() / "models";
  int port_ = 0;
};

TEST_F(ServeCommand, ServesTwoModelsThroughOnePortUntilStopped) {
  fs::create_directories(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  RunningProgram k({kKelmarin.string(), "serve", "--port", std::to_string(port_), "--models-dir", models_.string(),
                    "--server", kServer.string()},
                   env());
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  EXPECT_NE(k.output().find("models: 2 to serve"), std::string::npos) << k.output();
  EXPECT_EQ(servers(), 1u);  // kelmarin itself (its --models-dir); no model is loaded yet
  // `kelmarin ps` lists what runs: the process, and no model before one is loaded.
  const auto idle = testing::run_with_env({kKelmarin.string(), "ps"}, env());
  EXPECT_NE(idle.out.find(std::to_string(port_)), std::string::npos) << idle.out;
  EXPECT_EQ(idle.out.find("first"), std::string::npos) << idle.out;
  EXPECT_EQ(idle.out.find("stopped"), std::string::npos) << idle.out;

  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  for (const char* name : {"first", "second"}) {
    const HttpResponse chat = http_post_json(
        base + "/chat/completions",
        std::string(R"({"model": ")") + name + R"(", "messages": [{"role": "user", "content": "hello"}], "max_tokens": 16})",
        60s);
    ASSERT_EQ(chat.status, 200) << name << ": " << chat.body << "\n" << k.output();
    EXPECT_EQ(parse_json(chat.body)["choices"][0]["message"]["content"], "Hello from the stand-in server.");
  }
  EXPECT_EQ(testing::pids_with_arg((models_ / "first.gguf").string()).size(), 1u);
  EXPECT_EQ(testing::pids_with_arg((models_ / "second.gguf").string()).size(), 1u);

  const HttpResponse listed = http_get(base + "/models", 10s);
  ASSERT_EQ(listed.status, 200);
  const Json models = parse_json(listed.body)["data"];
  ASSERT_EQ(models.size(), 2u);
  for (const auto& m : models) EXPECT_EQ(m["status"], "loaded") << m.dump();

  // `kelmarin ps` finds it by its record, with both models' rows.
  const auto ps = testing::run_with_env({kKelmarin.string(), "ps"}, env());
  EXPECT_EQ(ps.exit_code, 0) << ps.err;
  EXPECT_NE(ps.out.find(std::to_string(port_)), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("second"), std::string::npos) << ps.out;

  const auto stopped = testing::run_with_env({kKelmarin.string(), "stop"}, env());
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_EQ(k.wait(), 0) << k.output();
  EXPECT_TRUE(testing::eventually([&] { return servers() == 0; })) << k.output();
}

}  // namespace
}  // namespace kelmarin
