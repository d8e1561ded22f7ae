// The web UI's pull: `kelmarin-web` as a user runs it, pulling from the
// stand-in hub into a library of the test's own, its events read as the page
// reads them; and the answer to a request that names no model.
#include "web_pull.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <re2/re2.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

#include "library.h"
#include "support/fake_gpu.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/running_program.h"
#include "support/stand_in_hub.h"
#include "util/http_client.h"
#include "util/listen_socket.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandInHub;

const fs::path kWeb = fs::path(KELMARIN_BIN_DIR) / "kelmarin-web";
constexpr auto kHttpLimit = 120s;  // a bound for a hang, not a speed

struct Event {
  std::string name;
  Json data;
};

// The events of a server-sent event stream, as the page reads them.
std::vector<Event> events_of(const std::string& stream) {
  std::vector<Event> out;
  std::size_t at = 0;
  for (std::size_t end; (end = stream.find("\n\n", at)) != std::string::npos; at = end + 2) {
    Event e{"message", nullptr};
    std::istringstream block(stream.substr(at, end - at));
    for (std::string line; std::getline(block, line);) {
      if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) e.data = parse_json(line.substr(6));
    }
    out.push_back(std::move(e));
  }
  EXPECT_EQ(at, stream.size()) << "a piece after the last event: " << stream.substr(at);
  return out;
}

std::vector<std::string> pull_kinds(const std::vector<Event>& events) {
  std::vector<std::string> kinds;
  for (const auto& e : events)
    if (e.name == "pull") kinds.push_back(e.data["kind"]);
  return kinds;
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(11);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebPullRequest, ABodyThatNamesNoModelIsOneFailedEvent) {
  for (const auto& [body, said] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "the pull request must be a JSON object"},
           {"{}", "ref must name a model, as owner/repo:QUANT, owner/repo/path/file.gguf or a URL, got nothing"},
           {R"({"ref": "  "})", "ref must name a model"},
           {R"({"ref": 7})", "ref must name a model"},
           {R"({"ref": "o/r:Q4_0", "mmproj": "yes"})", "mmproj must be true or false, got \"yes\""},
           {R"({"ref": "o/r:Q4_0", "sha256": 1})", "sha256 must be text, got 1"},
       }) {
    const HttpAnswer answer = pull_answer(parse_json(body), {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/event-stream");
    ASSERT_TRUE(answer.stream) << body;
    std::string sent;
    answer.stream([&](std::string_view piece) {
      sent += piece;
      return true;
    });
    const auto events = events_of(sent);
    ASSERT_EQ(events.size(), 1u) << body << ": " << sent;
    EXPECT_EQ(events[0].name, "failed");
    EXPECT_EQ(events[0].data["error"].get<std::string>().rfind(said, 0), 0u) << body << ": " << sent;
    EXPECT_EQ(events[0].data["cancelled"], false);
  }
}

// kelmarin-web over a library of its own, pulling from a stand-in hub.
class WebPull : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 4 << 20;

  void SetUp() override {
    repos_ = dir_.path() / "repos";
    fs::create_directories(repos_ / "o" / "r");
    bytes_ = random_bytes(kSize);
    std::ofstream(repos_ / "o" / "r" / "m-Q4_K_M.gguf", std::ios::binary) << bytes_;
    port_ = testing::free_port_block(1);
  }

  void start(const std::vector<std::string>& hub_args) {
    hub_ = std::make_unique<StandInHub>(repos_, hub_args);
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", dir_.path().string()},
        {"XDG_DATA_HOME", (dir_.path() / "data").string()},
        {"HF_ENDPOINT", hub_->url()},
        {"QUINDLE_DB", (dir_.path() / "configs.db").string()},
    };
    // The run folder: HOME/.local/state/kelmarin/run.
    for (const char* unset : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                              "XDG_STATE_HOME"})
      env[unset] = std::nullopt;
    web_ = std::make_unique<testing::RunningProgram>(Argv{kWeb.string(), std::to_string(port_)}, env);
    const std::string banner = "Kelmarin UI -> " + url("/?token=");
    ASSERT_TRUE(web_->wait_for_output(banner)) << web_->output();
    // The owner's token, which the door asks for on /api/...
    ASSERT_TRUE(testing::eventually([&] {
      return RE2::PartialMatch(web_->output(), RE2::QuoteMeta(banner) + "([0-9a-f]{64})\n", &token_);
    })) << web_->output();
  }

  void TearDown() override {
    if (!web_) return;
    web_->signal(SIGINT);
    EXPECT_TRUE(web_->wait(30s).has_value());
  }

  fs::path target() const { return dir_.path() / "data" / "kelmarin" / "models" / "o" / "r" / "m-Q4_K_M.gguf"; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::string owner() const { return "Authorization: Bearer " + token_; }
  HttpResponse pull(const std::string& ref, HttpHeaders headers = {}) const {
    headers.push_back(owner());
    return http_post_json(url("/api/pull"), dump_json(Json{{"ref", ref}}), kHttpLimit, headers);
  }

  // The answers of the hub that carried the file.
  std::vector<StandInHub::Answer> file_answers() const {
    std::vector<StandInHub::Answer> out;
    for (const auto& a : hub_->answers())
      if (a.target.find("/resolve/") != std::string::npos) out.push_back(a);
    return out;
  }

  testing::TempDir dir_;
  fs::path repos_;
  std::string bytes_;
  int port_ = 0;
  std::string token_;  // the running kelmarin-web's admin token
  std::unique_ptr<StandInHub> hub_;
  std::unique_ptr<testing::RunningProgram> web_;
};

TEST_F(WebPull, ProgressComesInOrderThenTheEndAndAPulledFileIsFoundOffline) {
  // About a second of transfer: several progress events, with a rate.
  start({"--rate", std::to_string(kSize)});
  const HttpResponse r = pull("o/r:q4_k_m");
  ASSERT_EQ(r.status, 200) << r.error;
  const auto events = events_of(r.body);
  const auto kinds = pull_kinds(events);
  ASSERT_GE(kinds.size(), 5u) << r.body;
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()), (std::vector<std::string>{"verifying", "done"}));
  std::uint64_t done = 0;
  bool timed = false;
  int progress = 0;
  for (const auto& e : events) {
    if (e.name != "pull" || e.data["kind"] != "progress") continue;
    ++progress;
    EXPECT_GE(e.data["done"].get<std::uint64_t>(), done) << r.body;
    done = e.data["done"];
    EXPECT_EQ(e.data["total"], kSize);
    if (e.data["bytes_per_second"].get<double>() > 0 && !e.data["seconds_left"].is_null()) {
      timed = true;
      EXPECT_NE(e.data["text"].get<std::string>().find(" s left"), std::string::npos) << e.data;
    }
  }
  EXPECT_GE(progress, 2) << r.body;
  EXPECT_EQ(done, kSize);
  EXPECT_TRUE(timed) << "no progress event said the rate and the time left: " << r.body;
  ASSERT_EQ(events.back().name, "done") << r.body;
  EXPECT_EQ(events.back().data["model"], Json::array({target().string()}));
  EXPECT_EQ(events.back().data["offline"], false);
  EXPECT_EQ(events.back().data["bytes_received"], kSize);
  EXPECT_EQ(read_file(target()), bytes_);
  EXPECT_FALSE(fs::exists(part_path(target())));

  // The same model again: found verified in the library, nothing asked of the hub.
  ASSERT_TRUE(hub_->wait_for_answers(2));  // the listing and the file
  const std::size_t asked = hub_->answers().size();
  const auto again = events_of(pull("o/r:Q4_K_M").body);
  EXPECT_EQ(pull_kinds(again), std::vector<std::string>{"present"});
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().name, "done");
  EXPECT_EQ(again.back().data["offline"], true);
  EXPECT_EQ(hub_->answers().size(), asked);

  // A page of another site cannot start a pull.
  const HttpResponse foreign = pull("o/r:Q4_K_M", {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{}");
}

TEST_F(WebPull, AWrongHashIsTheFailedEventAndLeavesNoFile) {
  start({"--wrong-hash"});
  const auto events = events_of(pull("o/r/m-Q4_K_M.gguf").body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "failed");
  const std::string error = events.back().data["error"];
  EXPECT_EQ(error.rfind("SHA256 MISMATCH for o/r/m-Q4_K_M.gguf: expected ", 0), 0u) << error;
  EXPECT_NE(error.find("The download was deleted."), std::string::npos) << error;
  EXPECT_EQ(events.back().data["cancelled"], false);
  for (const fs::path& p : {target(), part_path(target()), part_record_path(target())})
    EXPECT_FALSE(fs::exists(p)) << p;
}

// Sends a request over a connection the caller closes.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until what came holds `text`; false when the connection ended first.
  bool read_until(const std::string& text) {
    char buf[4096];
    while (got_.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_;
  std::string got_;
};

TEST_F(WebPull, AClientThatLeavesMidPullLeavesAPartTheNextPullResumes) {
  start({"--stall-at", "0.5"});
  const std::string body = R"({"ref": "o/r:Q4_K_M"})";
  RawClient client(port_);
  ASSERT_TRUE(client.send("POST /api/pull HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + owner() +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body));
  ASSERT_TRUE(client.read_until("\"kind\": \"start\"")) << client.got();
  ASSERT_TRUE(hub_->program().wait_for_output("stalled ")) << hub_->program().output();
  // The tab closes once the part holds everything the hub sent before it stalled.
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::file_size(part_path(target()), ec) == kSize / 2;
  }, 60s));
  client.close();

  // The next pull resumes the part (once the first has let go of the file).
  const auto events = events_of(pull("o/r:Q4_K_M").body);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().name, "done") << events.back().data;
  int starts = 0;
  for (const auto& e : events) {
    if (e.name != "pull" || e.data["kind"] != "start") continue;
    ++starts;
    EXPECT_EQ(e.data["resumed_from"], kSize / 2) << e.data;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(read_file(target()), bytes_);
  ASSERT_TRUE(hub_->wait_for_answers(4));  // two listings, two answers of the file
  const auto file = file_answers();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1].range, "bytes=" + std::to_string(kSize / 2) + "-");
  EXPECT_EQ(file[1].sent, kSize - kSize / 2);
}

}  // namespace
}  // namespace kelmarin
