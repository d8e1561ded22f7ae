// The desktop launcher: its port rule, its self-test, and `kelmarin-app` run
// as a double click would, with a stand-in xdg-open first on PATH.
#include "app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "support/fake_gpu.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/running_program.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunningProgram;
using testing::TempDir;

const fs::path kApp = fs::path(KELMARIN_BIN_DIR) / "kelmarin-app";
const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";

TEST(AppPort, DigitsOnlyElse8770) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 8770},          {{"8080"}, 8080},      {{"8080", "9000"}, 8080}, {{"+8080"}, 8770},
      {{"-1"}, 8770},      {{"80a"}, 8770},       {{" 8080"}, 8770},        {{""}, 8770},
      {{"0"}, 8770},       {{"65536"}, 8770},     {{"99999999999"}, 8770},  {{"x", "8080"}, 8770},
      {{"65535"}, 65535},  {{"00080"}, 80},
  };
  for (const auto& [args, port] : cases) EXPECT_EQ(app_port(args), port) << join(args, " ");
}

class AppRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in for the desktop's opener: it records what it was asked.
    const fs::path opener = dir_.path() / "bin" / "xdg-open";
    fs::create_directories(opener.parent_path());
    std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> \"" << opened_.string() << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    manifest_ = dir_.path() / "manifest.json";
    write_manifest(R"({"version": "b1234", "base_url": "https://example.invalid/", "targets": {"linux-cpu": )"
                   R"({"assets": []}, "linux-default": {"assets": []}}})");
  }

  void write_manifest(const std::string& text) { std::ofstream(manifest_) << text; }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"},
            {"HOME", dir_.path().string()},
            {"QUINDLE_DB", (dir_.path() / "configs.db").string()},
            {"QUINDLE_SERVER_MANIFEST", manifest_.string()},
            {"LLAMA_SERVER", std::nullopt},
            {"TMPDIR", dir_.path().string()},
            // The run folder, where a second start finds the first: HOME/.local/state/kelmarin/run.
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"XDG_STATE_HOME", std::nullopt}};
  }

  std::vector<std::string> opened() const {
    std::ifstream in(opened_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::ToolRun run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> e) {
    Argv argv = {kApp.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_with_env(argv, e);
  }

  // The page's address that `app`'s banner names, with the owner's token.
  static std::string banner_url(const RunningProgram& app, int port) {
    const std::string prefix = "Kelmarin UI -> http://127.0.0.1:" + std::to_string(port) + "/?token=";
    std::string token;
    EXPECT_TRUE(testing::eventually(
        [&] { return RE2::PartialMatch(app.output(), RE2::QuoteMeta(prefix) + "([0-9a-f]{64})\n", &token); }))
        << app.output();
    return prefix.substr(std::string("Kelmarin UI -> ").size()) + token;
  }

  TempDir dir_;
  fs::path opened_ = dir_.path() / "opened.txt";
  fs::path manifest_;
};

TEST_F(AppRun, SelfTestReportsTheManifestWhateverElseIsGiven) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--selftest"}, {"9000", "x", "--selftest"}}) {
    const auto r = run(args, env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SELFTEST OK (manifest b1234, 2 targets)\n");
    EXPECT_EQ(r.err, "");
  }
  // Nothing of it stays behind, and no browser was asked.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find("kelmarin-selftest"), std::string::npos);
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(AppRun, SelfTestFailsOnAnUnusableManifest) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version": "", "targets": {"linux-cpu": {"assets": []}}})", "bundled server manifest unreadable\n"},
      {R"({"version": "b1", "targets": {}})", "bundled server manifest unreadable\n"},
      {R"({"version": "b1"})", "bundled server manifest unreadable\n"},
      {"not json", ""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    write_manifest(text);
    const auto r = run({"--selftest"}, env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (!message.empty()) {
      EXPECT_EQ(r.err, message);
    }
    EXPECT_FALSE(r.err.empty());
  }
  fs::remove(manifest_);
  const auto missing = run({"--selftest"}, env());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find(manifest_.string()), std::string::npos) << missing.err;
}

TEST_F(AppRun, WarnsWhenNoServerCanBeHadServesAndOpensTheBrowserOnce) {
  write_manifest("not json");  // provisioning fails at its first step
  const int port = testing::free_port_block(1);
  RunningProgram app({kApp.string(), std::to_string(port)}, env());
  ASSERT_TRUE(app.wait_for_output("Kelmarin UI -> http://127.0.0.1:" + std::to_string(port))) << app.output();
  const std::string page = banner_url(app, port);
  const std::string out = app.output();
  const std::string token = page.substr(page.find("token=") + 6);
  const auto lines = split_lines(out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("WARNING: could not locate/download llama-server (", 0), 0u) << out;
  EXPECT_EQ(lines[0].substr(lines[0].size() - 2), ").");
  EXPECT_EQ(lines[1], "Put a llama-server binary on PATH or set LLAMA_SERVER=...");
  // The page is served, says what the terminal said, and the browser is
  // asked once for its address.
  EXPECT_EQ(http_get("http://127.0.0.1:" + std::to_string(port) + "/", 5s).status, 200);
  const Json state = parse_json(
      http_get("http://127.0.0.1:" + std::to_string(port) + "/api/state", 5s, {"Authorization: Bearer " + token}).body);
  EXPECT_EQ(state.value("server_warning", ""),
            lines[0].substr(std::string("WARNING: ").size()) + " " + lines[1]);
  ASSERT_TRUE(testing::eventually([&] { return !opened().empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opened(), std::vector<std::string>{page});
  // It was serving: the interrupt ends serving in order, with 0.
  app.signal(SIGINT);
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(AppRun, LaunchesWithTheServerItProvided) {
  auto e = env();
  e["LLAMA_SERVER"] = kServer.string();
  const int port = testing::free_port_block(1);
  RunningProgram app({kApp.string(), std::to_string(port)}, e);
  ASSERT_TRUE(app.wait_for_output("Kelmarin UI -> ")) << app.output();
  EXPECT_NE(app.output().find("using $LLAMA_SERVER override (not the pinned, SHA256-verified build): " +
                              kServer.string() + "\nusing llama-server: " + kServer.string() + "\n"),
            std::string::npos)
      << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

TEST_F(AppRun, APortHeldByAnotherProgramIsSaidOnTheDesktopAndTheTerminal) {
  const int port = testing::free_port_block(1);
  const fs::path notified = dir_.path() / "notified.txt";
  const fs::path notifier = dir_.path() / "bin" / "notify-send";
  std::ofstream(notifier) << "#!/bin/sh\necho \"$@\" >> \"" << notified.string() << "\"\n";
  fs::permissions(notifier, fs::perms::owner_all);
  RunningProgram holder({"/usr/bin/env", "python3", "-c",
                         "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1'," + std::to_string(port) +
                             "))\ns.listen()\nprint('listening', flush=True)\ntime.sleep(60)"},
                        {});
  ASSERT_TRUE(holder.wait_for_output("listening"));
  const auto r = run({std::to_string(port)}, env());
  const std::string message =
      "cannot serve on 127.0.0.1:" + std::to_string(port) + ": the port is held by another program";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, message + "\n");
  std::ifstream in(notified);
  std::string shown;
  std::getline(in, shown);
  EXPECT_EQ(shown, "--urgency=critical Kelmarin " + message);
  // No page of ours to show.
  EXPECT_TRUE(opened().empty());
}

TEST_F(AppRun, ASecondStartOpensTheFirstOnesPageAndEnds) {
  const int port = testing::free_port_block(1);
  auto e = env();
  e["LLAMA_SERVER"] = "/nonexistent/llama-server";  // nothing to provision
  RunningProgram first({kApp.string(), std::to_string(port)}, e);
  ASSERT_TRUE(first.wait_for_output("Kelmarin UI -> http://127.0.0.1:" + std::to_string(port) + "/?token="))
      << first.output();
  const std::string url = banner_url(first, port);
  const auto second = run({std::to_string(port)}, e);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "Kelmarin UI already runs -> " + url + "\n");
  const auto pages = opened();
  EXPECT_NE(std::find(pages.begin(), pages.end(), url), pages.end());
}

}  // namespace
}  // namespace kelmarin
