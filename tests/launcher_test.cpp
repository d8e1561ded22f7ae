// The launcher against the stand-in llama-server over real loopback HTTP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "gguf.h"
#include "llama_server.h"
#include "server_log.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "util/http_client.h"
#include "util/listen_socket.h"
#include "util/json.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
constexpr std::chrono::milliseconds kBootTimeout = 20s;

LauncherOptions launcher_options(const fs::path& server, const fs::path& model, int port,
                                 std::chrono::milliseconds boot_timeout) {
  LauncherOptions o;
  o.server_bin = server;
  o.model = model;
  o.base_port = port;
  o.boot_timeout = boot_timeout;
  return o;
}

const char* const kKnobs[] = {
    "FAKE_GPU_FREE_MIB",           "FAKE_GPU_STATE",           "FAKE_LLAMA_LOAD_SECONDS",
    "FAKE_LLAMA_DIE_AFTER",        "FAKE_LLAMA_NEVER_HEALTHY", "FAKE_LLAMA_GENERATE_FAILS",
    "FAKE_LLAMA_GENERATE_SECONDS", "FAKE_LLAMA_REFUSE_START",  "FAKE_LLAMA_NEW_SERVER",
    "LLAMA_API_KEY",               "FAKE_LLAMA_IGNORE_TERM"};

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    fs::create_directory(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    old_state_ = std::getenv("XDG_STATE_HOME") ? std::optional<std::string>(std::getenv("XDG_STATE_HOME")) : std::nullopt;
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);  // server logs land below it
    for (const char* knob : kKnobs) ::unsetenv(knob);
    ::setenv("FAKE_LLAMA_ARGS_FILE", (dir_ / "args.jsonl").c_str(), 1);

    model_ = dir_ / "model.gguf";
    // 1 GB of weights, 32 layers, 8 KV heads of 128: at 8192 positions the KV
    // cache takes 1024 MiB at f16, 544 at q8_0 and 288 at q4_0.
    testing::GgufWriter::llama("stand-in", 32, 8, 131072).write(model_, 1'000'000'000);
    meta_ = read_meta(model_.string());
    port_ = testing::free_port_block(12);
  }

  void TearDown() override {
    for (auto& proc : owned_) {
      if (!proc) continue;
      proc->terminate();
      if (!proc->wait(STOP_GRACE)) proc->kill();
    }
    for (const char* knob : kKnobs) ::unsetenv(knob);
    ::unsetenv("FAKE_LLAMA_ARGS_FILE");
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    if (old_state_)
      ::setenv("XDG_STATE_HOME", old_state_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ServerProcess own(ServerProcess proc) {
    owned_.push_back(proc);
    return proc;
  }

  std::vector<fs::path> logs() const {
    std::vector<fs::path> out;
    if (!fs::exists(dir_ / "state" / "kelmarin" / "logs")) return out;
    for (const auto& e : fs::directory_iterator(dir_ / "state" / "kelmarin" / "logs"))
      if (e.path().extension() == ".log") out.push_back(e.path());
    return out;
  }

  // The argument lists the stand-in was started with, in order.
  std::vector<Argv> started() const {
    std::vector<Argv> out;
    std::ifstream in(dir_ / "args.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(parse_json(line).get<Argv>());
    return out;
  }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
  std::optional<std::string> old_state_;
  fs::path model_;
  ModelMeta meta_;
  int port_ = 0;
  std::vector<ServerProcess> owned_;
};

std::vector<std::string> results(const std::vector<ServerTrailEntry>& trail) {
  std::vector<std::string> out;
  for (const auto& e : trail) out.push_back(e.result);
  return out;
}

TEST_F(LauncherEndToEnd, OutOfMemoryWalksTheLadderUntilTheFourthRungBoots) {
  ::setenv("FAKE_GPU_FREE_MIB", "1400", 1);  // q4_0 at 8192 needs 1498 MiB, at 4096 1354
  auto r =
      launch_with_recovery(kServer, model_, {"-c", "8192", "-ngl", "99"}, meta_, port_, 10, kBootTimeout);
  own(r.proc);

  EXPECT_EQ(results(r.trail), (std::vector<std::string>{
                                  "OOM; backoff: KV f16 -> q8_0 + flash-attn (keep context)",
                                  "OOM; backoff: KV q8_0 -> q4_0 (keep context)",
                                  "OOM; backoff: ctx 8192 -> 4096",
                                  "BOOTED",
                              }));
  const FlagList working = {"-c", "4096", "-ngl", "99", "-fa", "on", "-ctk", "q4_0", "-ctv", "q4_0"};
  EXPECT_EQ(r.flags, working);
  ASSERT_TRUE(r.proc);
  EXPECT_FALSE(r.proc->poll().has_value());
  ASSERT_EQ(r.port, port_ + 3);
  EXPECT_TRUE(healthy(*r.port));
  EXPECT_TRUE(can_generate(*r.port));

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.trail[i].phase, "plan");
    EXPECT_EQ(r.trail[i].attempt, i);
    EXPECT_EQ(r.trail[i].port, port_ + i);
    ASSERT_TRUE(r.trail[i].server_log.has_value());
    EXPECT_TRUE(fs::exists(*r.trail[i].server_log));  // failed ones too: the user reads why
  }
  EXPECT_EQ(r.trail[3].flags, working);
  EXPECT_EQ(logs().size(), 4u);
  std::ifstream oom_log(*r.trail[0].server_log);
  const std::string oom_text((std::istreambuf_iterator<char>(oom_log)), std::istreambuf_iterator<char>());
  EXPECT_NE(oom_text.find("out of memory"), std::string::npos);
  std::ifstream log(*r.trail[3].server_log);
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("model loaded"), std::string::npos);
}

TEST_F(LauncherEndToEnd, FailedStartsDieOnConsecutivePortsAndLeaveNoLogs) {
  ::setenv("FAKE_LLAMA_REFUSE_START", "1", 1);
  auto r = launch_with_recovery(kServer, model_, {"-c", "8192", "-ngl", "99"}, meta_, port_, 2, kBootTimeout);
  EXPECT_FALSE(r.proc);
  EXPECT_FALSE(r.port.has_value());
  // The same error twice: another rung cannot help, the ladder stops.
  EXPECT_EQ(results(r.trail), (std::vector<std::string>{
                                  "died; backoff: KV f16 -> q8_0 + flash-attn (keep context)",
                                  "died; stopped: the same error at two configurations; another rung cannot help",
                              }));
  EXPECT_EQ(r.flags, (FlagList{"-c", "8192", "-ngl", "99", "-fa", "on", "-ctk", "q8_0", "-ctv", "q8_0"}));
  EXPECT_EQ(r.trail[0].port, port_);
  EXPECT_EQ(r.trail[1].port, port_ + 1);
  EXPECT_EQ(r.trail[1].cause, "error: the stand-in was told not to start");
  EXPECT_EQ(logs().size(), 2u);

  const auto argv = started();
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], (Argv{kServer.string(), "-m", model_.string(), "--host", "127.0.0.1", "--port",
                           std::to_string(port_), "-c", "8192", "-ngl", "99", "-lv", "4"}));
}

TEST_F(LauncherEndToEnd, EachFailureIsNamedForWhatHappened) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    std::chrono::milliseconds boot_timeout;
    const char* reason;
  };
  const Case cases[] = {
      {"crash while loading",
       {{"FAKE_LLAMA_LOAD_SECONDS", "5"}, {"FAKE_LLAMA_DIE_AFTER", "0.2"}},
       kBootTimeout,
       "died"},
      {"loads forever", {{"FAKE_LLAMA_NEVER_HEALTHY", "1"}}, 1s, "no-boot/timeout"},
      {"healthy but cannot generate",
       {{"FAKE_LLAMA_GENERATE_FAILS", "1"}},
       kBootTimeout,
       "boot-but-cannot-generate"},
      {"out of memory", {{"FAKE_GPU_FREE_MIB", "100"}}, kBootTimeout, "OOM"},
  };
  int port = port_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    LlamaServerLauncher launcher(launcher_options(kServer, model_, port, c.boot_timeout));
    const auto a = launcher.launch({"-c", "4096"});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_FALSE(a.handle.has_value());
    EXPECT_EQ(a.detail["port"], port);
    EXPECT_TRUE(fs::exists(a.detail["server_log"].get<std::string>()));
    // Only a server that exited on its own has a cause to quote.
    EXPECT_EQ(a.detail.contains("cause"), std::string(c.reason) == "died");
    // The server is gone: nothing answers on its port any more.
    EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/health", 2s).status, 0);
    for (const auto& [k, v] : c.env) ::unsetenv(k);
    ++port;
  }
}

TEST_F(LauncherEndToEnd, MissingProgramIsAnErrorWithItsMessage) {
  try {
    launch_with_recovery(dir_ / "no-such-server", model_, {"-c", "8192"}, meta_, port_, 10, kBootTimeout);
    FAIL() << "a missing program was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot start " + (dir_ / "no-such-server").string() + ": No such file or directory");
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(LauncherEndToEnd, NoMmapIsReplacedOnlyForServersThatNoLongerKnowIt) {
  const FlagList flags = {"-c", "4096", "--no-mmap", "-ngl", "99"};
  for (const bool new_server : {true, false}) {
    SCOPED_TRACE(new_server ? "new server" : "old server");
    if (new_server)
      ::setenv("FAKE_LLAMA_NEW_SERVER", "1", 1);
    else
      ::unsetenv("FAKE_LLAMA_NEW_SERVER");
    const int port = port_ + (new_server ? 0 : 1);
    auto r = launch_with_recovery(kServer, model_, flags, meta_, port, 10, kBootTimeout);
    own(r.proc);
    ASSERT_EQ(results(r.trail), std::vector<std::string>{"BOOTED"});
    EXPECT_EQ(r.trail[0].flags, flags);  // the plan keeps its own words
    EXPECT_EQ(r.flags, flags);
    const auto runs = started();
    ASSERT_FALSE(runs.empty());
    // The server logs its buffers at -lv 4; the plan's list does not carry it.
    Argv tail(runs.back().begin() + 7, runs.back().end());
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(Argv(tail.end() - 2, tail.end()), (Argv{"-lv", "4"}));
    tail.resize(tail.size() - 2);
    EXPECT_EQ(tail, new_server ? (Argv{"-c", "4096", "--load-mode", "none", "-ngl", "99"}) : flags);
  }
}

// Someone else's server on our base port: a user who already runs one on 8080.
TEST_F(LauncherEndToEnd, AServerAlreadyOnThePortIsNeverTakenForOurs) {
  ServerProcess stranger = own(Process::start(
      {kServer.string(), "-m", model_.string(), "--port", std::to_string(port_)}, dir_ / "tmp" / "stranger.txt"));
  ASSERT_TRUE(testing::eventually([&] { return healthy(port_); }));

  const FlagList planned = {"-c", "4096", "-ngl", "99"};
  // Checked before the start: the busy port is passed over.
  auto r = launch_with_recovery(kServer, model_, planned, meta_, port_, 10, kBootTimeout);
  own(r.proc);
  ASSERT_EQ(results(r.trail), std::vector<std::string>{"BOOTED"});
  EXPECT_EQ(r.trail[0].attempt, 0);
  EXPECT_EQ(r.trail[0].port, port_ + 1);
  EXPECT_EQ(r.port, port_ + 1);
  EXPECT_EQ(r.flags, planned);
  EXPECT_FALSE(r.proc->poll().has_value());

  // Taken between the check and the start (the check here sees nothing) by a
  // server that is still loading: ours cannot bind and exits, and the same
  // flags go to the next port within the same attempt.
  const int taken = port_ + 5;
  ::setenv("FAKE_LLAMA_NEVER_HEALTHY", "1", 1);
  ServerProcess loading = own(Process::start(
      {kServer.string(), "-m", model_.string(), "--port", std::to_string(taken)}, dir_ / "tmp" / "loading.txt"));
  ::unsetenv("FAKE_LLAMA_NEVER_HEALTHY");
  ASSERT_TRUE(testing::eventually([&] { return accepts_connections(taken, 1s); }));
  ServerRuntime blind = ServerRuntime::real();
  blind.port_in_use = [](int) { return false; };
  LlamaServerLauncher launcher(launcher_options(kServer, model_, taken, kBootTimeout), blind);
  auto a = launcher.launch(planned);
  ASSERT_TRUE(a.ok) << a.reason;
  own(*a.handle);
  EXPECT_EQ(a.detail["port"], taken + 1);
  EXPECT_EQ(launcher.calls(), 1);
  const auto runs = started();
  // The first server, the first launch, the loading server, then our two starts.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[3].at(6), std::to_string(taken));
  EXPECT_EQ(runs[4].at(6), std::to_string(taken + 1));
  Argv logged = planned;
  logged.insert(logged.end(), {"-lv", "4"});
  EXPECT_EQ(Argv(runs[3].begin() + 7, runs[3].end()), logged);
  EXPECT_EQ(Argv(runs[4].begin() + 7, runs[4].end()), logged);
  EXPECT_EQ(logs().size(), 3u);  // every start's log is kept, the bind failure's too
  EXPECT_FALSE(stranger->poll().has_value());
  EXPECT_FALSE(loading->poll().has_value());
}

// LLAMA_SERVER may name a wrapper script that does not exec the real server.
TEST_F(LauncherEndToEnd, AWrapperScriptTreeEndsWithEveryStop) {
  const fs::path wrapper = dir_ / "llama-server-wrapper";
  {
    std::ofstream(wrapper) << "#!/bin/sh\n"
                           << "[ -n \"$WRAPPER_IGNORES_TERM\" ] && trap '' TERM\n"
                           << "\"" << kServer.string() << "\" \"$@\"\n"
                           << "echo wrapper done\n";
    fs::permissions(wrapper, fs::perms::owner_all);
  }
  const auto tree_gone = [&] { return testing::pids_with_arg(model_.string()).empty(); };

  // A failed attempt.
  ::setenv("FAKE_GPU_FREE_MIB", "100", 1);
  auto failed = launch_with_recovery(wrapper, model_, {"-c", "4096"}, meta_, port_, 1, kBootTimeout);
  EXPECT_EQ(failed.trail.at(0).result, "OOM; backoff: KV f16 -> q8_0 + flash-attn (keep context)");
  EXPECT_TRUE(testing::eventually(tree_gone));
  ::unsetenv("FAKE_GPU_FREE_MIB");

  // A booted server that is stopped.
  auto booted = launch_with_recovery(wrapper, model_, {"-c", "4096"}, meta_, port_ + 1, 1, kBootTimeout);
  ASSERT_TRUE(booted.proc);
  EXPECT_EQ(testing::pids_with_arg(model_.string()).size(), 2u);  // the wrapper and the server
  EXPECT_TRUE(booted.proc->stop(5s));
  EXPECT_TRUE(testing::eventually(tree_gone));

  // A server that never boots and whose tree ignores the polite request: the
  // time-out kill takes all of it.
  ::setenv("FAKE_LLAMA_NEVER_HEALTHY", "1", 1);
  ::setenv("FAKE_LLAMA_IGNORE_TERM", "1", 1);
  ::setenv("WRAPPER_IGNORES_TERM", "1", 1);
  LauncherOptions short_grace = launcher_options(wrapper, model_, port_ + 2, 1s);
  short_grace.stop_grace = 500ms;
  LlamaServerLauncher launcher(short_grace);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(launcher.launch({"-c", "4096"}).reason, "no-boot/timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, short_grace.stop_grace);  // it was asked first
  ::unsetenv("WRAPPER_IGNORES_TERM");
  EXPECT_TRUE(testing::eventually(tree_gone));
  // Nothing else starts meanwhile, and no zombie is left.
  EXPECT_TRUE(testing::eventually([] { return testing::zombie_children().empty(); }));
  EXPECT_EQ(logs().size(), 3u);  // every launch's log is kept
}

TEST_F(LauncherEndToEnd, AnApiKeyInTheEnvironmentIsSentButNeverShown) {
  const std::string key = "sk-test-5ecret-9f2";
  ::setenv("LLAMA_API_KEY", key.c_str(), 1);
  auto r = launch_with_recovery(kServer, model_, {"-c", "4096"}, meta_, port_, 10, kBootTimeout);
  own(r.proc);
  ASSERT_EQ(results(r.trail), std::vector<std::string>{"BOOTED"});  // attempt 0, nothing given up
  // The server does refuse requests without the key.
  const std::string url = "http://127.0.0.1:" + std::to_string(*r.port) + "/v1/chat/completions";
  EXPECT_EQ(http_post_json(url, generation_check_body(), 5s).status, 401);
  EXPECT_EQ(http_post_json(url, generation_check_body(), 5s, server_request_headers()).status, 200);

  std::string trail_text;
  for (const auto& e : r.trail) trail_text += dump_json(to_json(e));
  EXPECT_EQ(trail_text.find(key), std::string::npos);
  std::ifstream log(r.trail[0].server_log.value());
  const std::string log_text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(log_text.find("model loaded"), std::string::npos);
  EXPECT_EQ(log_text.find(key), std::string::npos);
}

// The stand-in stops as today's server does, which the stop paths rely on: a
// first stop request waits for the request in flight, a second ends it at once.
TEST_F(LauncherEndToEnd, StandInWaitsForARequestInFlightUntilAskedTwice) {
  ::setenv("FAKE_LLAMA_GENERATE_SECONDS", "60", 1);
  ServerProcess proc =
      own(Process::start({kServer.string(), "-m", model_.string(), "--port", std::to_string(port_)},
                         dir_ / "tmp" / "standin.log"));
  for (int i = 0; i < 100 && !healthy(port_); ++i) proc->wait(100ms);
  ASSERT_TRUE(healthy(port_));

  std::atomic<bool> generated{true};
  std::thread client([&] { generated = can_generate(port_); });
  const auto log_text = [&] {
    std::ifstream in(dir_ / "tmp" / "standin.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  for (int i = 0; i < 200 && log_text().find("processing task") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  proc->terminate();
  std::this_thread::sleep_for(100ms);
  // Not accepting any more, but not gone while the generation runs.
  EXPECT_FALSE(healthy(port_));
  EXPECT_FALSE(proc->wait(300ms).has_value());
  proc->terminate();
  EXPECT_TRUE(proc->wait(10s).has_value());
  client.join();
  EXPECT_FALSE(generated);
}

}  // namespace
}  // namespace kelmarin
