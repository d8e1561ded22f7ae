// `kelmarin ps` and `kelmarin stop MODEL` against a `kelmarin serve` with two
// models loaded on the stand-in: ps lists them under the process's row, stop
// unloads one and leaves the process serving the other, and a model with a
// request in flight is left to finish it.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "instances.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/running_program.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/process.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGpuTools;
using testing::RunningProgram;
using testing::TempDir;

const fs::path kKelmarin = fs::path(KELMARIN_BIN_DIR) / "kelmarin";
const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
// A chat of more than one token takes this long on the stand-in, so one can
// be caught in flight; a load's one-token check does not.
constexpr const char* kReplySeconds = "3";

class ServeControl : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_.set_state(Json{{"name", "Example GPU"}, {"total_mib", 24576}, {"free_mib", 20000}, {"driver_version", "550.54"}});
    fs::create_directories(models_);
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all);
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
    e["XDG_RUNTIME_DIR"] = run_.string();
    for (const char* name : {"LLAMA_CACHE", "HF_HOME", "HF_HUB_CACHE", "LLAMA_SERVER", "LLAMA_API_KEY",
                             "FAKE_LLAMA_LOAD_SECONDS", "FAKE_GPU_FREE_MIB", "LLAMA_ARG_FLASH_ATTN"})
      e[name] = std::nullopt;
    e["FAKE_LLAMA_REPLY_SECONDS"] = kReplySeconds;
    return e;
  }

  testing::ToolRun kelmarin(const std::vector<std::string>& args) const {
    Argv argv = {kKelmarin.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_with_env(argv, env());
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The serve process's record, which holds its owner's token.
  InstanceRecord record() const {
    const auto listed = list_instances(run_ / "kelmarin");
    return listed.size() == 1 ? listed.front() : InstanceRecord{};
  }

  HttpResponse owner_post(const std::string& path, const std::string& body) const {
    return http_post_json(base() + path, body, 10s, {"Authorization: Bearer " + record().token});
  }

  // Each model's residency as the page's catalogue shows it.
  std::map<std::string, std::string> residency() const {
    const auto r = http_get(base() + "/api/catalogue", 10s, {"Authorization: Bearer " + record().token});
    std::map<std::string, std::string> out;
    if (r.status != 200) return out;
    const Json catalogue = parse_json(r.body);
    for (const auto& m : catalogue["models"]) out[m["name"].get<std::string>()] = m["residency"].get<std::string>();
    return out;
  }

  std::size_t servers_of(const char* name) const {
    return testing::pids_with_arg((models_ / (std::string(name) + ".gguf")).string()).size();
  }

  TempDir dir_;
  FakeGpuTools gpu_{fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}};
  fs::path models_ = dir_.path() / "models";
  fs::path run_ = dir_.path() / "run";
  int port_ = 0;
};

TEST_F(ServeControl, PsListsTheLoadedModelsAndStopUnloadsOneWhileTheProcessServesOn) {
  RunningProgram k({kKelmarin.string(), "serve", "--port", std::to_string(port_), "--models-dir", models_.string(),
                    "--server", kServer.string()},
                   env());
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  const InstanceRecord r = record();
  ASSERT_NE(r.pid, 0) << k.output();
  EXPECT_TRUE(r.on_demand);
  // The page's address, with the owner's token, as kelmarin-web prints it.
  EXPECT_NE(k.output().find("Kelmarin UI -> " + base() + "/?token=" + r.token + "\n"), std::string::npos)
      << k.output();

  // Both load from the page's API, which answers before they are loaded.
  for (const char* name : {"first", "second"}) {
    const auto asked = owner_post("/api/load", std::string(R"({"model": ")") + name + R"("})");
    EXPECT_EQ(asked.status, 202) << asked.body;
    EXPECT_EQ(parse_json(asked.body), (Json{{"loading", name}}));
  }
  ASSERT_TRUE(testing::eventually(
      [&] { return residency() == std::map<std::string, std::string>{{"first", "loaded"}, {"second", "loaded"}}; },
      60s))
      << k.output();

  // ps: the process's row, and a row for each model under it.
  const auto ps = kelmarin({"ps"});
  EXPECT_EQ(ps.exit_code, 0) << ps.err;
  const std::string endpoint = RE2::QuoteMeta(r.endpoint);
  EXPECT_TRUE(RE2::PartialMatch(ps.out, "^PID +ENDPOINT +MODEL +STATE +UPTIME +RUNG +RESTARTS +FOOTPRINT +IN FLIGHT +IDLE\n"))
      << ps.out;
  const std::string footprint = "(\\d+ MiB (measured|estimated)|-)";
  EXPECT_TRUE(RE2::PartialMatch(ps.out, "\n" + std::to_string(r.pid) + " +" + endpoint +
                                            " +kelmarin serve +serving +\\d+s +- +- +- +- +-\n +first +ready +- +0 +0 +" +
                                            footprint + " +0 +(\\d+s|-)\n +second +ready +- +0 +0 +" + footprint +
                                            " +0 +(\\d+s|-)\n"))
      << ps.out;

  // stop MODEL unloads that one only; the process serves on.
  const auto stopped = kelmarin({"stop", "first"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "unloaded first from kelmarin serve on " + r.endpoint + "\n");
  EXPECT_TRUE(process_alive(k.pid()));
  EXPECT_TRUE(testing::eventually([&] { return servers_of("first") == 0; })) << k.output();
  EXPECT_EQ(servers_of("second"), 1u);
  EXPECT_EQ(residency(), (std::map<std::string, std::string>{{"first", "available"}, {"second", "loaded"}}));
  const auto again = kelmarin({"stop", "first"});
  EXPECT_EQ(again.out, "nothing to stop\n") << again.err;
  const auto listed = kelmarin({"ps"});
  EXPECT_EQ(listed.out.find(" first "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" second "), std::string::npos) << listed.out;

  // A model with a request in flight is not cut: the stop says it drains.
  auto chat = std::async(std::launch::async, [&] {
    return http_post_json(base() + "/v1/chat/completions",
                          R"({"model": "second", "messages": [{"role": "user", "content": "hi"}], "max_tokens": 16})",
                          60s);
  });
  ASSERT_TRUE(testing::eventually([&] {
    const auto status = query_instance(r);
    return status.models.size() == 1 && status.models[0].in_flight == 1;
  })) << k.output();
  const auto busy_ps = kelmarin({"ps"});
  EXPECT_TRUE(RE2::PartialMatch(busy_ps.out, "\n +second +ready +- +0 +0 +" + footprint + " +1 +-\n")) << busy_ps.out;
  const auto draining = kelmarin({"stop", "second"});
  EXPECT_EQ(draining.exit_code, 0) << draining.err;
  EXPECT_EQ(draining.out, "second has requests in flight on " + r.endpoint + "; it is unloaded once they end\n");
  const HttpResponse answered = chat.get();
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_TRUE(process_alive(k.pid()));

  // Without a model's name, stop ends the process as before.
  const auto ended = kelmarin({"stop"});
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.out, "stopped pid " + std::to_string(r.pid) + " (" + r.endpoint + ")\n");
  EXPECT_EQ(k.wait(), 0) << k.output();
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(models_.string()).empty(); })) << k.output();
}

// Under systemd the output is the journal: the owner's token stays out of it,
// in a file of the owner's own that ends with the process.
TEST_F(ServeControl, UnderTheJournalTheUiTokenGoesToAPrivateFileInsteadOfTheOutput) {
  auto e = env();
  e["JOURNAL_STREAM"] = "8:12345";
  RunningProgram k({kKelmarin.string(), "serve", "--port", std::to_string(port_), "--models-dir", models_.string(),
                    "--server", kServer.string()},
                   e);
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  const InstanceRecord r = record();
  ASSERT_FALSE(r.token.empty()) << k.output();
  EXPECT_EQ(k.output().find(r.token), std::string::npos) << k.output();
  const fs::path file = run_ / "kelmarin" / ("ui-" + std::to_string(k.pid()) + ".url");
  EXPECT_NE(k.output().find("Kelmarin UI -> " + base() + "/ (the address with its token is in " + file.string() +
                            ", readable by you alone)\n"),
            std::string::npos)
      << k.output();
  std::ifstream in(file);
  std::string url;
  std::getline(in, url);
  EXPECT_EQ(url, base() + "/?token=" + r.token);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The address works: the token buys the cookie.
  EXPECT_EQ(http_get(url, std::chrono::seconds(30)).status, 303);
  k.signal(SIGINT);
  EXPECT_EQ(k.wait(std::chrono::seconds(60)), 0) << k.output();
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace kelmarin
