// `kelmarin serve` as a user runs it: the stand-in llama-server and nvidia-smi,
// models in a --models-dir, chats through the one port, `kelmarin ps` and
// `kelmarin stop` from another process; nothing of it runs afterwards. Then
// on one simulated GPU that all the stand-in servers share (its ledger
// counts what each live server holds): routing, residency by memory, the
// queue's bound, the idle unload, loads one after the other, and a model
// file deleted under its server.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "footprint.h"
#include "plan.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/gpu_ledger.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/raw_http.h"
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

// ---- one simulated GPU shared by every server -------------------------------

constexpr double kMib = 1024.0 * 1024.0;
constexpr int kCtx = 2048;
const double kReserveMib = RESERVE_GB * 1024.0;
const std::string kChatHeaders = "Content-Type: application/json\r\n";

std::string chat_body(const std::string& model, int max_tokens, bool stream = false) {
  return dump_json(Json{{"model", model},
                        {"messages", Json::array({Json{{"role", "user"}, {"content", "hello"}}})},
                        {"max_tokens", max_tokens},
                        {"stream", stream}});
}

// Three models of 1 GB (8 layers of 8 KV heads) at 2048 positions, on a card
// with room for a given number of them: each stand-in server holds its
// weights, its KV cache and its overhead, and the card has that many times
// it plus the planner's reserve, less 50 MiB, so that one more never fits,
// not even partly offloaded.
class ServeOnOneGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(models_);
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    for (const char* name : {"alpha", "bravo", "charlie"})
      testing::GgufWriter::llama(std::string("Model ") + name, 8, 8, 4096).write(path_of(name), 1'000'000'000);
    need_mib_ = static_cast<double>(fs::file_size(path_of("alpha"))) / kMib + 8.0 * kCtx / 256.0 + 256.0;
    port_ = testing::free_port_block(1);
    configure({});
  }
  void TearDown() override {
    for (int pid : testing::pids_with_arg(models_.string())) ::kill(pid, SIGKILL);
  }

  fs::path path_of(const std::string& name) const { return models_ / (name + ".gguf"); }

  // A card with room for `models` of the servers.
  void card_for(int models) {
    total_mib_ = static_cast<int>(need_mib_ * models + kReserveMib - 50);
    gpu_.set_state(Json{{"name", "Example GPU"}, {"total_mib", total_mib_}, {"driver_version", "550.54"},
                        {"shared", "ledger"}});
    // The plan must offload each model whole where it has room, and what
    // the server holds must fit where the estimate does.
    const auto footprint =
        estimate_footprint(footprint_inputs(path_of("alpha").string(), {"-c", std::to_string(kCtx), "-ngl", "99"}, true))
            .sum()
            .gpu;
    ASSERT_LT(static_cast<double>(footprint) / kMib, need_mib_ - 50) << "the card's sizes assume it";
  }

  // models.toml: every model at 2048 positions, with the extra lines given
  // for some ("[models.NAME]" sections for names that are not files too).
  void configure(const std::map<std::string, std::string>& extra) {
    fs::create_directories(dir_.path() / "config" / "kelmarin");
    std::ofstream out(dir_.path() / "config" / "kelmarin" / "models.toml");
    std::map<std::string, std::string> all = {{"alpha", ""}, {"bravo", ""}, {"charlie", ""}};
    for (const auto& [name, lines] : extra) all[name] = lines;
    for (const auto& [name, lines] : all)
      out << "[models." << name << "]\ncontext = " << kCtx << "\n" << lines << "\n";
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
    e["FAKE_LLAMA_LOAD_SECONDS"] = "0.1";
    e["FAKE_LLAMA_TOKEN_SECONDS"] = "0.01";
    e["FAKE_LLAMA_ARGS_FILE"] = (home / "starts.jsonl").string();
    e["FAKE_LLAMA_STREAM_GATE"] = gate_.string();
    for (const char* name : {"LLAMA_CACHE", "HF_HOME", "HF_HUB_CACHE", "LLAMA_SERVER", "LLAMA_API_KEY",
                             "FAKE_GPU_FREE_MIB", "LLAMA_ARG_FLASH_ATTN", "QUINDLE_ENERGIBRIDGE"})
      e[name] = std::nullopt;
    return e;
  }

  std::unique_ptr<RunningProgram> serve(const std::vector<std::string>& extra = {}) {
    Argv argv = {kKelmarin.string(), "serve",   "--port", std::to_string(port_), "--models-dir", models_.string(),
                 "--server",         kServer.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto k = std::make_unique<RunningProgram>(argv, env());
    EXPECT_TRUE(k->wait_for_output("Ctrl-C to stop.")) << k->output();
    return k;
  }

  HttpResponse chat(const std::string& model) const {
    return http_post_json(base() + "/chat/completions", chat_body(model, 1), 60s);
  }

  // A streamed chat that stays in flight until release() (the stand-in holds
  // every stream after its first piece until the gate file exists).
  std::future<HttpResponse> held_chat(const std::string& model, std::atomic<bool>& started) const {
    return std::async(std::launch::async, [this, model, &started] {
      std::string got;
      HttpResponse r = http_post_json_stream(base() + "/chat/completions", chat_body(model, 16, true), 60s, {},
                                             [&](std::string_view piece) {
                                               got += piece;
                                               if (got.find("data: ") != std::string::npos) started = true;
                                               return true;
                                             },
                                             4096);
      r.body = got + r.body;
      return r;
    });
  }
  void release() const { std::ofstream(gate_) << "go\n"; }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::size_t servers_of(const std::string& name) const {
    return testing::pids_with_arg(path_of(name).string()).size();
  }
  // The server command lines started so far.
  std::vector<Argv> starts() const {
    std::vector<Argv> out;
    std::ifstream in(dir_.path() / "starts.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line).get<Argv>());
    return out;
  }
  bool metric(const std::string& series, const std::string& model, int n) const {
    const auto m = http_get("http://127.0.0.1:" + std::to_string(port_) + "/metrics", 5s);
    return RE2::PartialMatch(m.body, series + "\\{model=\"" + model + "\"\\} " + std::to_string(n) + "\\b");
  }
  bool waiting(const std::string& model, int n) const {
    const auto m = http_get("http://127.0.0.1:" + std::to_string(port_) + "/metrics", 5s);
    return RE2::PartialMatch(m.body, "kelmarin_requests_waiting\\{model=\"" + model + "\"\\} " + std::to_string(n) + "\\b");
  }

  TempDir dir_;
  FakeGpuTools gpu_{fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}};
  fs::path models_ = dir_.path() / "models";
  fs::path gate_ = dir_.path() / "gate";
  double need_mib_ = 0;
  int total_mib_ = 0;
  int port_ = 0;
};

TEST_F(ServeOnOneGpu, RoutesByNameAliasOrPathAndAnUnknownNameGetsTheClosestNames) {
  card_for(3);
  configure({{"bravo", "alias = \"second-one\""}, {"zulu", ""}});
  const auto k = serve();
  EXPECT_NE(k->output().find("no model named 'zulu'"), std::string::npos) << k->output();
  EXPECT_NE(k->output().find("models: 3 to serve"), std::string::npos) << k->output();
  struct Case {
    std::string model;
    std::string served;  // the model whose server answers; "": none
  };
  const std::vector<Case> cases = {
      {"alpha", "alpha"},
      {"second-one", "bravo"},
      {path_of("charlie").string(), "charlie"},
      {"alpah", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto r = chat(c.model);
    if (c.served.empty()) {
      ASSERT_EQ(r.status, 404) << r.body;
      const Json error = parse_json(r.body)["error"];
      EXPECT_EQ(error["code"], "model_not_found");
      EXPECT_NE(error["message"].get<std::string>().find("the models are: alpha, "), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.status, 200) << r.body << k->output();
      EXPECT_EQ(servers_of(c.served), 1u);
    }
  }
  EXPECT_EQ(starts().size(), 3u) << "one server per model, none twice";
}

TEST_F(ServeOnOneGpu, PsListsTheLoadedModelsAndEitherStopLeavesNoServerOfOurs) {
  card_for(2);
  struct Stop {
    std::string how;
    std::function<void(RunningProgram&)> stop;
  };
  const std::vector<Stop> stops = {
      {"Ctrl-C", [](RunningProgram& k) { k.signal(SIGINT); }},
      {"kelmarin stop PORT",
       [&](RunningProgram&) {
         const auto r = testing::run_with_env({kKelmarin.string(), "stop", std::to_string(port_)}, env(), 60s);
         EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
       }},
  };
  for (const auto& s : stops) {
    SCOPED_TRACE(s.how);
    const auto k = serve();
    ASSERT_EQ(chat("alpha").status, 200) << k->output();
    ASSERT_EQ(chat("bravo").status, 200) << k->output();
    const auto ps = testing::run_with_env({kKelmarin.string(), "ps"}, env(), 30s);
    EXPECT_EQ(ps.exit_code, 0) << ps.err;
    // The process's row, and a row of its own under it for each loaded model.
    EXPECT_TRUE(RE2::PartialMatch(ps.out, "(?m)^" + std::to_string(k->pid()) + " +" + RE2::QuoteMeta(base()) +
                                              " +kelmarin serve +serving "))
        << ps.out;
    for (const char* name : {"alpha", "bravo"})
      EXPECT_TRUE(RE2::PartialMatch(ps.out, std::string("(?m)^ +") + name + " +ready ")) << ps.out;
    EXPECT_EQ(ps.out.find("charlie"), std::string::npos) << "not loaded: " << ps.out;
    s.stop(*k);
    EXPECT_EQ(k->wait(60s), 0) << k->output();
    EXPECT_TRUE(testing::eventually([&] {
      return testing::pids_with_arg(models_.string()).empty() && testing::guardians_with_arg(models_.string()).empty();
    })) << k->output();
    EXPECT_EQ(testing::GpuLedger(gpu_.dir() / "ledger").used_mib(), 0.0);
  }
}

TEST_F(ServeOnOneGpu, AnIdleModelMakesRoomAndABusyOneIsKeptWithItsRequestWhole) {
  card_for(2);
  const auto k = serve();
  std::atomic<bool> started{false};
  auto busy = held_chat("alpha", started);
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }, 60s)) << k->output();
  // bravo is used after alpha's request began: alpha is the least recently
  // used, and only its request in flight keeps it.
  ASSERT_EQ(chat("bravo").status, 200) << k->output();
  ASSERT_EQ(servers_of("bravo"), 1u);

  const auto third = chat("charlie");
  EXPECT_EQ(third.status, 200) << third.body << k->output();
  EXPECT_TRUE(testing::eventually([&] { return servers_of("bravo") == 0; })) << k->output();
  EXPECT_EQ(servers_of("alpha"), 1u);
  EXPECT_EQ(servers_of("charlie"), 1u);
  EXPECT_NE(k->output().find("serve: unloading bravo (room for charlie)"), std::string::npos) << k->output();

  release();
  const auto whole = busy.get();
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_NE(whole.body.find("data: [DONE]"), std::string::npos) << whole.body;
  EXPECT_EQ(starts().size(), 3u) << "no load ran out of memory and tried again";
}

// Memory for one, alpha busy for longer than the fairness bound: bravo's wait
// ends with alpha drained, not cut. alpha's request in flight ends whole, a
// request for alpha sent meanwhile waits for alpha's next load, and the
// models load alpha, bravo, alpha: no more than the rule implies.
TEST_F(ServeOnOneGpu, PastTheFairnessBoundABusyModelDrainsForTheOneWaitingAndNoRequestIsCut) {
  card_for(1);
  const auto k = serve({"--fairness", "1"});
  std::atomic<bool> started{false};
  auto busy = held_chat("alpha", started);
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }, 60s)) << k->output();
  const auto asked = std::chrono::steady_clock::now();
  auto second = std::async(std::launch::async, [&] { return chat("bravo"); });
  ASSERT_TRUE(k->wait_for_output("serve: alpha takes no new requests", 60s)) << k->output();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 1s) << "drained before the bound";
  EXPECT_EQ(servers_of("alpha"), 1u) << "a request in flight keeps its server";
  EXPECT_EQ(servers_of("bravo"), 0u);
  auto again = std::async(std::launch::async, [&] { return chat("alpha"); });
  ASSERT_TRUE(testing::eventually([&] { return waiting("alpha", 1) && metric("kelmarin_queue_length", "alpha", 1); }))
      << k->output();

  release();
  const auto whole = busy.get();
  EXPECT_EQ(whole.status, 200) << whole.error;
  EXPECT_NE(whole.body.find("data: [DONE]"), std::string::npos) << whole.body;
  const auto b = second.get();
  EXPECT_EQ(b.status, 200) << b.body << k->output();
  const auto a = again.get();
  EXPECT_EQ(a.status, 200) << a.body << k->output();
  std::vector<std::string> loaded;
  for (const auto& argv : starts())
    for (const char* name : {"alpha", "bravo"})
      if (std::find(argv.begin(), argv.end(), path_of(name).string()) != argv.end()) loaded.push_back(name);
  EXPECT_EQ(loaded, (std::vector<std::string>{"alpha", "bravo", "alpha"})) << k->output();
}

TEST_F(ServeOnOneGpu, BeyondTheQueueLimitARequestGets503WithRetryAfterAndTheQueuedOneIsServed) {
  card_for(1);
  const auto k = serve({"--queue-limit", "1"});
  std::atomic<bool> started{false};
  auto busy = held_chat("alpha", started);
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }, 60s)) << k->output();

  auto queued = std::async(std::launch::async, [&] { return chat("bravo"); });
  ASSERT_TRUE(testing::eventually([&] { return waiting("bravo", 1); })) << k->output();
  const auto refused = testing::fetch(port_, testing::post("/v1/chat/completions", chat_body("bravo", 1), kChatHeaders));
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_FALSE(refused.header("retry-after").empty());

  release();
  EXPECT_EQ(busy.get().status, 200);
  const auto served = queued.get();
  EXPECT_EQ(served.status, 200) << served.body << k->output();
  EXPECT_TRUE(testing::eventually([&] { return servers_of("alpha") == 0; })) << k->output();
  EXPECT_EQ(servers_of("bravo"), 1u);
}

TEST_F(ServeOnOneGpu, AModelIdleForItsTtlIsUnloadedAndAPinnedOneStays) {
  card_for(3);
  configure({{"alpha", "ttl = 1"}, {"bravo", "ttl = 1\npinned = true"}});
  const auto k = serve();
  // bravo first: it is idle the longer of the two.
  ASSERT_EQ(chat("bravo").status, 200) << k->output();
  ASSERT_EQ(chat("alpha").status, 200) << k->output();
  EXPECT_TRUE(testing::eventually([&] { return servers_of("alpha") == 0; })) << k->output();
  EXPECT_NE(k->output().find("serve: unloading alpha (idle)"), std::string::npos) << k->output();
  EXPECT_EQ(servers_of("bravo"), 1u) << k->output();
  EXPECT_EQ(k->output().find("unloading bravo"), std::string::npos) << k->output();
}

TEST_F(ServeOnOneGpu, TwoRequestsForTwoUnloadedModelsOnMemoryForOneAreBothAnsweredOneLoadAfterTheOther) {
  card_for(1);
  const auto k = serve();
  auto first = std::async(std::launch::async, [&] { return chat("alpha"); });
  auto second = std::async(std::launch::async, [&] { return chat("bravo"); });
  EXPECT_EQ(first.get().status, 200) << k->output();
  EXPECT_EQ(second.get().status, 200) << k->output();
  const auto started = starts();
  ASSERT_EQ(started.size(), 2u) << "a load beside the other would have run out of memory and tried again";
  for (const auto& argv : started) {
    const auto ngl = std::find(argv.begin(), argv.end(), "-ngl");
    ASSERT_NE(ngl, argv.end());
    EXPECT_EQ(*(ngl + 1), "99") << "each loaded whole, the card to itself";
  }
  EXPECT_EQ(servers_of("alpha") + servers_of("bravo"), 1u);
}

TEST_F(ServeOnOneGpu, AModelFileDeletedWhileLoadedKeepsServingAndItsNextLoadSaysTheFileIsGone) {
  card_for(1);
  const auto k = serve();
  ASSERT_EQ(chat("alpha").status, 200) << k->output();
  fs::remove(path_of("alpha"));
  EXPECT_EQ(chat("alpha").status, 200) << "its server has the model loaded";
  // bravo takes the card: alpha is unloaded for it.
  ASSERT_EQ(chat("bravo").status, 200) << k->output();
  ASSERT_TRUE(testing::eventually([&] { return servers_of("alpha") == 0; })) << k->output();

  const auto again = chat("alpha");
  EXPECT_EQ(again.status, 503) << again.body;
  EXPECT_TRUE(k->wait_for_output("serve: alpha did not load: " + path_of("alpha").string() +
                                 ": No such file or directory"))
      << k->output();
  EXPECT_EQ(servers_of("bravo"), 1u) << "nothing was unloaded for a model that cannot load";
  EXPECT_EQ(k->output().find("unloading bravo"), std::string::npos) << k->output();
  EXPECT_EQ(chat("bravo").status, 200) << "the others serve on";
}

}  // namespace
}  // namespace kelmarin
