// `kelmarin MODEL` end to end through its front door, against the stand-in
// llama-server: one run of the real program, and in turn what a client of its
// endpoint meets: the guards, the owner's routes (also from another user),
// a request held through a hang and its restart on the same port, a stream
// cut by the server's death, a client that leaves, and `kelmarin ps` and
// `kelmarin stop` from another terminal. The process table is checked at the
// end, not the handles.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/raw_http.h"
#include "support/running_program.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Client;
using testing::fetch;
using testing::get;
using testing::post;

const fs::path kKelmarin = fs::path(KELMARIN_BIN_DIR) / "kelmarin";
const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
// Bounds for what must happen; a hung server's restart waits out its stop grace.
constexpr auto kRestartLimit = 120s;
const std::string kKey = "door-key-of-the-user-0123456789";
const std::string kChat = R"({"messages": [{"role": "user", "content": "say hello"}], "max_tokens": 8})";
const std::string kStreamedChat =
    R"({"messages": [{"role": "user", "content": "say hello"}], "max_tokens": 30, "stream": true})";

// /proc separates arguments with a NUL and ends the last with one too. Dropping that final byte
// keeps split from adding an empty argument: "a", NUL, "b", NUL gives a and b. A process that has
// gone reads as empty, and the guard keeps size() - 1 from wrapping.
std::vector<std::string> command_line_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return split(all.substr(0, all.empty() ? 0 : all.size() - 1), '\0');
}

std::string value_after(const std::vector<std::string>& argv, const std::string& option) {
  const auto it = std::find(argv.begin(), argv.end(), option);
  return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

// Counts without overlap: "aa" is in "aaa" once. The part must not be empty, or the search would
// stay at the same place for ever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One long test uses this fixture, so its port, folders and model live through each restart.
// Processes are found by the model's path, which lies in this test's own temporary folder and so
// names no other run's.
class CliServeDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "door-served.gguf";
    testing::GgufWriter::llama("Door Served 1B", 32, 8, 32768).write(model_, 1'000'000'000);
    gpu_.set_state({{"name", "Example GPU"}, {"total_mib", 12288}, {"free_mib", 8192}, {"driver_version", "550.54"}});
    run_ = dir_.path() / "run";
    // XDG_RUNTIME_DIR points here, and that folder is by convention its owner's alone; the chmod
    // below sets 0700 whatever the umask left.
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    fs::create_directories(dir_.path() / "tmp");
    port_ = testing::free_port_block(1);
  }

  void TearDown() override {
    // SIGKILL also ends a server that a failed row left stopped by SIGSTOP, which would not act on
    // SIGTERM.
    for (int pid : testing::pids_with_arg(model_.string())) ::kill(pid, SIGKILL);
  }

  std::map<std::string, std::optional<std::string>> env() const {
    auto e = gpu_.env();
    e["QUINDLE_DB"] = (dir_.path() / "configs.db").string();
    e["HOME"] = dir_.path().string();
    e["TMPDIR"] = (dir_.path() / "tmp").string();
    e["XDG_RUNTIME_DIR"] = run_.string();
    e["XDG_STATE_HOME"] = std::nullopt;
    e["LLAMA_SERVER"] = std::nullopt;
    e["QUINDLE_ENERGIBRIDGE"] = std::nullopt;
    e["LLAMA_API_KEY"] = kKey;  // guards the endpoint; the server must not get it
    e["FAKE_LLAMA_LOAD_SECONDS"] = "0.1";
    e["FAKE_LLAMA_TOKEN_SECONDS"] = "0.2";
    e["FAKE_LLAMA_REPLY"] = "a b c d e f g h i j k l m n o p q r s t u v w x y z";
    return e;
  }

  // The server of ours that runs now (its program, not kelmarin's between
  // fork and exec), or 0.
  int server_pid(int kelmarin) const {
    for (int pid : testing::pids_with_arg(model_.string())) {
      std::error_code ec;
      // fs::equivalent compares the files and not their spelling, so symlinks in the path do not
      // matter. With an error code, a process that ends between the listing and the look at its
      // exe yields false and not an exception.
      if (pid != kelmarin && fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), kServer, ec))
        return pid;
    }
    return 0;
  }

  // Whether every slot of the server `pid` is idle, asked on its private
  // port with its private key.
  static bool slots_idle(int pid) {
    // Port and key file are read from the running command line each time, because a restart may
    // change both.
    const auto argv = command_line_of(pid);
    std::ifstream key_in(value_after(argv, "--api-key-file"));
    std::string key;
    std::getline(key_in, key);
    const auto res = http_get("http://127.0.0.1:" + value_after(argv, "--port") + "/slots", 5s,
                              {"Authorization: Bearer " + key});
    // An answer other than 200 counts as busy, so a wait for idle slots cannot pass on a refusal.
    if (res.status != 200) return false;
    const Json slots = parse_json(res.body);
    return std::none_of(slots.begin(), slots.end(), [](const Json& s) { return s["is_processing"].get<bool>(); });
  }

  std::string auth() const { return "Authorization: Bearer " + kKey + "\r\n"; }

  testing::TempDir dir_;
  testing::FakeGpuTools gpu_{fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}};
  fs::path model_, run_;
  int port_ = 0;
};

TEST_F(CliServeDoor, OneEndpointThroughRestartsGuardedAndControlledFromAnotherTerminal) {
  testing::RunningProgram k({kKelmarin.string(), model_.string(), "--port", std::to_string(port_), "--server",
                             kServer.string()},
                            env());
  ASSERT_TRUE(k.wait_for_output("Ctrl-C to stop.")) << k.output();
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
  EXPECT_NE(k.output().find("OpenAI endpoint: " + endpoint + "   (config: "), std::string::npos) << k.output();

  struct Row {
    std::string name;
    // The ASSERT macros need a function returning void, and they leave only the lambda: a failed
    // row ends early and the loop still goes on to the next.
    std::function<void()> check;
  };
  // The rows run in order on one kelmarin and build on each other: the first three see the
  // original server, the next two each have it replaced, the one after checks the replacement, and
  // the last stops everything, so it has to stay last.
  const std::vector<Row> rows = {
      {"the server is private: its key in a file, asked for, and the user's key not passed on",
       [&] {
         const auto argv = command_line_of(server_pid(k.pid()));
         ASSERT_FALSE(value_after(argv, "--api-key-file").empty()) << join(argv, " ");
         EXPECT_EQ(std::find(argv.begin(), argv.end(), "--api-key"), argv.end());
         EXPECT_NE(value_after(argv, "--port"), std::to_string(port_));
         const std::string upstream = "http://127.0.0.1:" + value_after(argv, "--port") + "/v1/models";
         // Two refusals, with no key and with the user's: together they show that the private key
         // differs from the one clients use.
         EXPECT_EQ(http_get(upstream, 5s).status, 401);
         EXPECT_EQ(http_get(upstream, 5s, {"Authorization: Bearer " + kKey}).status, 401);
         EXPECT_EQ(k.output().find(kKey), std::string::npos) << "the user's key is never printed";
       }},
      {"guards",
       [&] {
         struct Case {
           std::string request;
           int status;
         };
         // The 403 rows carry the right key, so Host or Origin alone is what refuses them;
         // "127.0.0.1.evil.example" would pass a check that looked at the prefix only. The 401
         // rows have no key, or one of the right length with wrong letters. /health is open
         // without a key.
         const std::vector<Case> cases = {
             {get("/v1/models", auth()), 200},
             {"GET /v1/models HTTP/1.1\r\nHost: evil.example\r\n" + auth() + "Connection: close\r\n\r\n", 403},
             {"GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n" + auth() + "Connection: close\r\n\r\n",
              403},
             {"GET /v1/models HTTP/1.1\r\nHost:\r\n" + auth() + "Connection: close\r\n\r\n", 403},
             {post("/v1/chat/completions", kChat, auth() + "Origin: null\r\n"), 403},
             {post("/v1/chat/completions", kChat, auth() + "Origin: http://evil.example\r\n"), 403},
             {get("/v1/models"), 401},
             {get("/v1/models", "Authorization: Bearer " + std::string(kKey.size(), 'x') + "\r\n"), 401},
             {get("/health"), 200},
         };
         for (const auto& c : cases) {
           SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n\r\n")));
           const auto r = fetch(port_, c.request);
           EXPECT_EQ(r.status, c.status);
           if (c.status == 401) {
             EXPECT_EQ(r.header("www-authenticate").rfind("Bearer", 0), 0u);
           }
         }
       }},
      {"the owner's routes need the owner's token, also from another user",
       [&] {
         EXPECT_EQ(fetch(port_, post("/kelmarin/stop", "{}", auth())).status, 401);
         EXPECT_EQ(fetch(port_, get("/kelmarin/status", auth())).status, 401);
         // Changing the user needs root and both tools; elsewhere this part is skipped and the two
         // checks above stand alone.
         if (::geteuid() == 0 && fs::exists("/usr/bin/setpriv") && fs::exists("/usr/bin/curl")) {
           const auto r = testing::run_with_env(
               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl", "-s", "-o",
                "/dev/null", "-w", "%{http_code}", "-X", "POST", "http://127.0.0.1:" + std::to_string(port_) +
                "/kelmarin/stop"},
               {}, 30s);
           EXPECT_EQ(r.out, "401");
         }
         EXPECT_FALSE(testing::pids_with_arg(model_.string()).empty()) << "still serving";
       }},
      {"a request sent while a hung server restarts is held and answered on the same port",
       [&] {
         const int hung = server_pid(k.pid());
         // The output only grows, so the marker of an earlier restart stays in it. Comparing
         // counts, 1 before and 2 after for instance, proves a new recovery.
         const std::size_t recovered = count_of(k.output(), "[watchdog:recovered]");
         // A stopped process keeps its port open while nothing answers, which is a hang and not a
         // death, so the watchdog must notice it by /health.
         ASSERT_EQ(::kill(hung, SIGSTOP), 0);
         ASSERT_TRUE(k.wait_for_output("[watchdog:critical] /health lost", kRestartLimit)) << k.output();
         // Sent once the loss is announced and without waiting for the recovery: the call blocks
         // until the new server's reply comes through, so the checks after it need no wait.
         const auto r = fetch(port_, post("/v1/chat/completions", kChat, auth()));
         EXPECT_EQ(r.status, 200) << r.body;
         EXPECT_GT(count_of(k.output(), "[watchdog:recovered]"), recovered);
         EXPECT_NE(server_pid(k.pid()), hung);
       }},
      {"a stream cut by the server's death ends with one error event; the next request is served",
       [&] {
         const std::size_t recovered = count_of(k.output(), "[watchdog:recovered]");
         Client client(port_);
         client.send(post("/v1/chat/completions", kStreamedChat, auth()));
         // Once data has arrived the response's status is already sent, and the failure can be
         // told only inside the stream; that is the case the error event is for.
         ASSERT_TRUE(client.read_until("data: "));
         ::kill(server_pid(k.pid()), SIGKILL);
         ASSERT_TRUE(client.read_to_end());
         EXPECT_EQ(count_of(client.got(), "event: error"), 1u) << client.got();
         ASSERT_TRUE(testing::eventually(
             [&] { return count_of(k.output(), "[watchdog:recovered]") > recovered; }, kRestartLimit))
             << k.output();
         EXPECT_EQ(fetch(port_, post("/v1/chat/completions", kChat, auth())).status, 200);
       }},
      {"a client that leaves ends its generation upstream",
       [&] {
         const int server = server_pid(k.pid());
         // The server the restarts brought up is as private as the first.
         ASSERT_FALSE(value_after(command_line_of(server), "--api-key-file").empty());
         Client client(port_);
         client.send(post("/v1/chat/completions", kStreamedChat, auth()));
         ASSERT_TRUE(client.read_until("data: "));
         // Seeing a busy slot first matters: without it the idle check after the close could pass
         // before the generation had begun.
         ASSERT_TRUE(testing::eventually([&] { return !slots_idle(server); }));
         client.close();
         EXPECT_TRUE(testing::eventually([&] { return slots_idle(server); }));
       }},
      {"`kelmarin ps` lists it and `kelmarin stop PORT` ends it with nothing left",
       [&] {
         const auto ps = testing::run_with_env({kKelmarin.string(), "ps"}, env(), 30s);
         EXPECT_EQ(ps.exit_code, 0) << ps.err;
         // One pattern ties pid, address, model name and state to the same line; QuoteMeta makes
         // the dots of the address literal.
         EXPECT_TRUE(RE2::PartialMatch(ps.out, std::to_string(k.pid()) + R"( +)" + RE2::QuoteMeta(endpoint) +
                                                   R"( +door-served +ready )"))
             << ps.out;
         const auto stop = testing::run_with_env({kKelmarin.string(), "stop", std::to_string(port_)}, env(), 60s);
         EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
         EXPECT_EQ(k.wait(60s), 0) << k.output();
         EXPECT_TRUE(testing::eventually([&] {
           return testing::pids_with_arg(model_.string()).empty() &&
                  testing::guardians_with_arg(model_.string()).empty();
         }));
         // The folder itself must remain, since is_empty throws on a path that does not exist.
         EXPECT_TRUE(fs::is_empty(run_ / "kelmarin")) << "its record and its key file are gone";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check();
    // Compares addresses, so the loop has to take the rows by reference. Each row but the last
    // must leave the endpoint answering, which the next one relies on.
    if (&row != &rows.back()) {
      EXPECT_EQ(fetch(port_, get("/health")).status, 200) << "the endpoint answers on the same port";
    }
  }
  EXPECT_THROW(fetch(port_, get("/health")), std::exception) << "nothing listens once it is stopped";
}

}  // namespace
}  // namespace kelmarin
