// --help and --version on every command: status 0, the expected first words,
// and nothing else done (no port bound, no outside tool run, no file written).
#include "util/standard_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "interrupt_policy.h"
#include "support/fake_gpu.h"
#include "util/text.h"
#include "version.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using testing::FakeGpuTools;
using testing::TempDir;

TEST(StandardOptions, FirstOfHelpOrVersionBeforeTheEndOfOptionsDecides) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    std::optional<std::string> out;  // nothing: the command goes on
  };
  const Case cases[] = {
      {{"--help"}, "HELP\n"},
      {{"model.gguf", "-h"}, "HELP\n"},
      {{"--version"}, "kelmarin 1.2.3\n"},
      {{"--ctx", "5", "--version", "--help"}, "kelmarin 1.2.3\n"},
      {{"--help", "--version"}, "HELP\n"},
      {{}, std::nullopt},
      {{"--helpful", "-hv", "--versions", "help"}, std::nullopt},  // only the exact words
      {{"--", "--help"}, std::nullopt},                              // a file named --help
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"prog"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    const auto status = answer_help_or_version(static_cast<int>(argv.size()), argv.data(), "HELP", "kelmarin 1.2.3",
                                               out);
    SCOPED_TRACE(join(std::vector<std::string>(argv.begin(), argv.end()), " "));
    EXPECT_EQ(status.has_value(), c.out.has_value());
    if (status) {
      EXPECT_EQ(*status, 0);
    }
    EXPECT_EQ(out.str(), c.out.value_or(""));
  }
}

// Ports listening on this machine, from the kernel's socket tables.
std::set<int> listening_ports() {
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;  // TCP_LISTEN
      ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The ports the commands serve on by default: the web UI's, and the first ones
// the command line launches llama-server on.
bool is_default_port(int port) { return port == 8770 || (port >= 8080 && port < 8090); }

std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path().string());
  return found;
}

TEST(EveryCommand, AnswersHelpAndVersionAndDoesNothingElse) {
  const std::pair<const char*, const char*> commands[] = {
      {"kelmarin", "Usage: kelmarin [-h] [--version] "},
      {"kelmarin-app", "Usage: kelmarin-app [PORT]\n"},
      {"kelmarin-web", "Usage: kelmarin-web [PORT]\n"},
      {"kelmarin-gguf", "Usage: kelmarin-gguf MODEL\n"},
      {"kelmarin-gpu", "Usage: kelmarin-gpu\n"},
      {"kelmarin-plan", "Usage: kelmarin-plan MODEL [CTX]\n"},
      {"kelmarin-store", "Usage: kelmarin-store\n"},
      {"kelmarin-fetch-server", "Usage: kelmarin-fetch-server\n"},
  };
  for (const auto& [program, help_start] : commands) {
    for (const std::string option : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(program) + " " + option);
      // Every outside program the command might run, as stand-ins that log each
      // run; llama-server is left out so that provisioning, if it ran, would
      // create its download directory under HOME.
      const FakeGpuTools tools(KELMARIN_STANDIN_DIR "/fake-gpu-tool", {"nvidia-smi", "vulkaninfo", "xdg-open", "curl"});
      tools.set_state({{"name", "Example GPU"}, {"total_mib", 8192}, {"free_mib", 6963}});
      const TempDir home;
      auto env = tools.env();
      env["HOME"] = home.path().string();
      env["TMPDIR"] = home.path().string();
      env["QUINDLE_DB"] = (home.path() / "configs.db").string();
      for (const char* name : {"LLAMA_SERVER", "LOCALAPPDATA", "QUINDLE_SERVER_MANIFEST", "QUINDLE_SERVER_BASE_URL",
                               "QUINDLE_ENERGIBRIDGE"})
        env[name] = std::nullopt;

      const std::set<int> before = listening_ports();
      testing::ToolRun r;
      try {
        r = testing::run_with_env({std::string(KELMARIN_BIN_DIR) + "/" + program, option}, env,
                                  std::chrono::seconds(30));
      } catch (const std::exception& e) {
        // A command that went on to serve does not end; the other rows still run.
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (option == "--version") {
        EXPECT_EQ(r.out, std::string(VERSION_LINE) + "\n");
      } else {
        EXPECT_EQ(r.out.rfind(help_start, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("\n  -h, --help "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n  --version "), std::string::npos) << r.out;
        // The programs that serve a model say what an interrupt does, in one wording.
        const std::string_view name = program;
        if (name == "kelmarin" || name == "kelmarin-app" || name == "kelmarin-web") {
          EXPECT_NE(r.out.find(INTERRUPT_HELP), std::string::npos) << r.out;
        }
      }
      EXPECT_EQ(files_under(home.path()), std::vector<std::string>{});
      EXPECT_EQ(tools.calls(), std::vector<std::string>{});
      for (const int port : listening_ports()) {
        EXPECT_FALSE(is_default_port(port) && !before.count(port)) << "left listening on " << port;
      }
    }
  }
  // The version the build declared, in the form the commands print.
  EXPECT_EQ(std::string(VERSION_LINE), "kelmarin " + std::string(VERSION));
  EXPECT_EQ(VERSION.find_first_not_of("0123456789."), std::string_view::npos) << VERSION;
}

}  // namespace
}  // namespace kelmarin
