// The front door over real loopback connections, in front of the stand-in
// llama-server run through the process layer: relaying, holding requests
// through restarts, streams cut by a server's death, clients that leave, the
// guards, hostile clients and answers, metrics, a client that reads slowly,
// and the port.
#include "front_door.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>

#include "door_guard.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/raw_http.h"
#include "support/standin_backend.h"
#include "util/host.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/listen_socket.h"
#include "util/prometheus.h"
#include "util/socket_wait.h"
#include "util/text.h"
#include "util/upstream_client.h"

namespace kelmarin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using testing::GgufWriter;
using testing::StandinBackend;
using testing::TempDir;
using testing::Client;
using testing::Reply;
using testing::fetch;
using testing::get;
using testing::post;

// A bound for a hang, not a speed.
constexpr auto kHangLimit = 30s;
constexpr std::string_view kOwnerToken = "0wner-t0ken-of-the-user-who-started-kelmarin";

// ---- the checks on their own -------------------------------------------------------

TEST(DoorGuard, HostNamesTheDoorAnswersTo) {
  GuardRules rules;
  rules.port = 8080;
  rules.bound_address = "127.0.0.1";
  rules.allow_hosts = {"box.lan"};
  struct Case {
    std::string host;
    std::optional<std::string> local;  // the address the connection came in on
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", {}, true},
      {"localhost:8080", {}, true},
      {"LocalHost:8080", {}, true},
      {"127.0.0.2:8080", {}, true},
      {"[::1]:8080", {}, true},
      {"localhost", {}, true},  // only port 80 lets a browser leave the port out
      {"box.lan:8080", {}, true},
      {"192.168.1.5:8080", "192.168.1.5", true},  // the address it came in on, as an address
      {"localhost:8081", {}, false},
      {"evil.example:8080", {}, false},
      {"127.0.0.1.evil.example:8080", {}, false},
      {"localhost.evil.example", {}, false},
      {"", {}, false},
      {":8080", {}, false},
      {"127.0.0.1:80a", {}, false},
      {"::1:8080", {}, false},
      {"192.168.1.5:8080", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(host_allowed(c.host, rules, c.local), c.allowed);
  }
  // Bound to every address, the wildcard itself is no name.
  rules.bound_address = "0.0.0.0";
  EXPECT_FALSE(host_allowed("0.0.0.0:8080", rules, std::nullopt));
}

TEST(DoorGuard, OriginsArePagesOfTheDoorTrustedOnesOrForeign) {
  GuardRules rules;
  rules.port = 8080;
  rules.bound_address = "127.0.0.1";
  rules.allow_origins = {"https://app.example/"};
  struct Case {
    std::optional<std::string> origin;
    OriginKind kind;
  };
  const std::vector<Case> cases = {
      {std::nullopt, OriginKind::Absent},
      {"http://127.0.0.1:8080", OriginKind::Own},
      {"http://localhost:8080", OriginKind::Own},
      {"https://app.example", OriginKind::Trusted},
      {"HTTPS://APP.EXAMPLE", OriginKind::Trusted},
      {"http://app.example", OriginKind::Foreign},
      {"http://localhost:9999", OriginKind::Foreign},  // another local server's page
      {"http://127.0.0.1", OriginKind::Foreign},
      {"https://127.0.0.1:8080", OriginKind::Foreign},
      {"http://evil.example", OriginKind::Foreign},
      {"null", OriginKind::Foreign},
      {"", OriginKind::Foreign},  // what the HTTP layer makes of two Origin headers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    EXPECT_EQ(classify_origin(c.origin, rules, std::nullopt), c.kind);
  }
}

TEST(DoorGuard, CredentialsAreReadFromTheirHeaders) {
  const std::vector<HttpField> headers = {{"AUTHORIZATION", "bearer  abc "},
                                          {"Cookie", "a=1; kelmarin_admin_8080=tok; b=2"}};
  EXPECT_EQ(bearer_token(headers), "abc");
  EXPECT_EQ(cookie_value(headers, "kelmarin_admin_8080"), "tok");
  EXPECT_EQ(cookie_value(headers, "kelmarin_admin_80"), std::nullopt);
  EXPECT_EQ(bearer_token({{"Authorization", "Basic abc"}}), std::nullopt);
  EXPECT_EQ(bearer_token({{"Authorization", "Bearer a"}, {"Authorization", "Bearer a"}}), std::nullopt);

  const Secret secret("s3cret-key");
  EXPECT_TRUE(secret.matches("s3cret-key"));
  EXPECT_FALSE(secret.matches("s3cret-kez"));
  EXPECT_FALSE(secret.matches("s3cret-key "));
  EXPECT_FALSE(secret.matches(""));

  // A preflight is answered with exactly what it asked, and a malformed ask
  // with nothing.
  const auto answer = preflight_headers("https://app.example", "POST", "content-type, authorization");
  ASSERT_TRUE(answer);
  EXPECT_EQ(header_value(*answer, "access-control-allow-methods"), "POST");
  EXPECT_EQ(header_value(*answer, "access-control-allow-headers"), "content-type, authorization");
  EXPECT_EQ(preflight_headers("https://app.example", "POST", "x-a\r\nset-cookie: b"), std::nullopt);
  EXPECT_EQ(preflight_headers("https://app.example", "PO ST", ""), std::nullopt);
}

TEST(Prometheus, WritesFamiliesSamplesAndEscapes) {
  PrometheusWriter w;
  w.family("k_total", "counter", "Help with a \\ and a\nnew line.");
  w.sample("k_total", {{"model", "a\"b\\c\nd"}, {"status", "200"}}, 3);
  w.sample("k_total", {}, 0.25);
  EXPECT_EQ(w.text(),
            "# HELP k_total Help with a \\\\ and a\\nnew line.\n"
            "# TYPE k_total counter\n"
            "k_total{model=\"a\\\"b\\\\c\\nd\",status=\"200\"} 3\n"
            "k_total 0.25\n");
  EXPECT_EQ(prometheus_number(1e20), "1e+20");
  EXPECT_EQ(prometheus_number(std::numeric_limits<double>::infinity()), "+Inf");
}

// ---- the door in front of the stand-in, seen byte by byte (support/raw_http.h) ----

const std::string kChat = R"({"messages": [{"role": "user", "content": "say hello"}], "max_tokens": 8})";
const std::string kStreamedChat =
    R"({"messages": [{"role": "user", "content": "say hello"}], "max_tokens": 8, "stream": true, )"
    R"("stream_options": {"include_usage": true}})";

// ---- the door in front of the stand-in ------------------------------------------------

class FrontDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = dir_.path() / "door.gguf";
    GgufWriter::llama("Door 1B", 4, 2, 4096).write(model_, 1'000'000);
    ::chmod(dir_.path().c_str(), 0700);
    requests_log_ = dir_.path() / "requests.jsonl";
  }

  void TearDown() override {
    stop_door();
    backend_.reset();
    for (int pid : testing::pids_with_arg(model_.string())) ::kill(pid, SIGKILL);
  }

  void start_backend(std::map<std::string, std::string> knobs = {}, int parallel = 1) {
    StandinBackend::Options o;
    o.program = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
    o.model = model_;
    o.name = "door-model";
    o.dir = dir_.path();
    o.parallel = parallel;
    knobs.emplace("FAKE_LLAMA_LOAD_SECONDS", "0");
    knobs.emplace("FAKE_LLAMA_TOKEN_SECONDS", "0.01");
    knobs.emplace("FAKE_LLAMA_REQUEST_LOG", requests_log_.string());
    o.knobs = std::move(knobs);
    backend_ = std::make_shared<StandinBackend>(o);
    backend_->start();
  }

  void start_door(FrontDoorOptions o = {}) {
    if (!o.port) o.port = 0;
    o.admin_token = std::string(kOwnerToken);
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    door_ = std::make_unique<FrontDoor>(o, backend_);
    door_->bind();
    serving_ = std::thread([this] { door_->serve(); });
  }

  void stop_door() {
    if (door_) door_->stop();
    if (serving_.joinable()) serving_.join();
    door_.reset();
  }

  int port() const { return door_->port(); }

  // What the stand-in was sent, one object per request, but the health
  // checks of the backend.
  std::vector<Json> upstream_requests() const {
    std::vector<Json> out;
    std::ifstream in(requests_log_);
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (j["target"] != "/health") out.push_back(std::move(j));
    }
    return out;
  }

  // The stand-in's own /slots, asked directly.
  bool slots_idle() const {
    const auto res = http_get("http://127.0.0.1:" + std::to_string(backend_->upstream_port()) + "/slots", 5s,
                              {"Authorization: Bearer " + backend_->upstream_key()});
    if (res.status != 200) return false;
    const Json slots = Json::parse(res.body);
    return std::none_of(slots.begin(), slots.end(), [](const Json& s) { return s["is_processing"].get<bool>(); });
  }

  std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  TempDir dir_;
  fs::path model_;
  fs::path requests_log_;
  std::shared_ptr<StandinBackend> backend_;
  std::unique_ptr<FrontDoor> door_;
  std::thread serving_;
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
};

TEST_F(FrontDoorTest, RelaysEveryPathWithTheServersKeyInPlaceOfTheClientsCredentials) {
  start_backend();
  start_door();
  const std::string credentials =
      "Authorization: Bearer clients-own-key\r\nX-Api-Key: clients-own-key\r\nCookie: session=abc\r\n"
      "X-Custom: kept\r\n";
  struct Case {
    std::string request;
    int status;
    std::string in_body;
  };
  const std::vector<Case> cases = {
      {post("/v1/chat/completions", kChat, credentials), 200, "Hello from the stand-in server."},
      {post("/v1/completions?x=1", R"({"prompt": "hi", "max_tokens": 8})", credentials), 200, "text_completion"},
      {post("/v1/embeddings", R"({"input": "hi"})", credentials), 200, "\"embedding\""},
      {get("/slots", credentials), 200, "is_processing"},
      {get("/no/such/route", credentials), 404, "File Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply r = fetch(port(), c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.in_body), std::string::npos) << r.body;
    // The server's open CORS never reaches the client.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  }
  const auto sent = upstream_requests();
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[1]["target"], "/v1/completions?x=1");  // the target goes on unchanged
  for (const Json& s : sent) {
    const Json& h = s["headers"];
    EXPECT_EQ(h["authorization"], "Bearer " + backend_->upstream_key());
    EXPECT_FALSE(h.contains("x-api-key"));
    EXPECT_FALSE(h.contains("cookie"));
    EXPECT_EQ(h["x-custom"], "kept");
    EXPECT_EQ(h["host"], "127.0.0.1:" + std::to_string(backend_->upstream_port()));
  }
}

TEST_F(FrontDoorTest, StreamsComeAsTheServerSendsThemWithTheUsageAskedFor) {
  const fs::path bodies = dir_.path() / "bodies.jsonl";
  const fs::path gate = dir_.path() / "go-on";
  start_backend({{"FAKE_LLAMA_REPLY", "one two three four"},
                 {"FAKE_LLAMA_CHAT_FILE", bodies.string()},
                 {"FAKE_LLAMA_STREAM_GATE", gate.string()}});
  start_door();
  Client client(port());
  client.send(post("/v1/chat/completions", kStreamedChat));
  // The first piece arrives while the server holds back the rest: the door
  // holds nothing back.
  ASSERT_TRUE(client.read_until("\"one \""));
  EXPECT_EQ(client.got().find("\"two \""), std::string::npos);
  std::ofstream(gate) << "";
  ASSERT_TRUE(client.read_until("data: [DONE]"));
  EXPECT_NE(client.got().find("\"usage\""), std::string::npos);
  EXPECT_NE(client.got().find("Content-Type: text/event-stream"), std::string::npos);
  // The request went on as it was, stream_options included.
  std::ifstream in(bodies);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(Json::parse(line), Json::parse(kStreamedChat));
}

TEST_F(FrontDoorTest, ARequestIsHeldThroughAHangAndItsRestartOnTheSamePort) {
  start_backend({{"FAKE_LLAMA_REPLY_SECONDS", "60"}});
  FrontDoorOptions o;
  o.lease_check = 50ms;
  start_door(o);
  const int door_port = port();

  // A request in flight on the server that hangs.
  auto in_flight = std::async(std::launch::async, [&] { return fetch(door_port, post("/v1/chat/completions", kChat)); });
  ASSERT_TRUE(testing::eventually([&] { return backend_->models()[0].in_flight == 1; }));
  backend_->signal_server(SIGSTOP);
  backend_->begin_restart();
  // The one in flight ends at once with a clean error, not with the server.
  const Reply cut = in_flight.get();
  EXPECT_EQ(cut.status, 502);
  EXPECT_NE(cut.body.find("\"error\""), std::string::npos);
  EXPECT_NE(cut.body.find("send the request again"), std::string::npos);

  // While it restarts, /health says so and a new request waits.
  const Reply health = fetch(door_port, get("/health"));
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("\"restarting\""), std::string::npos);
  backend_->set_knob("FAKE_LLAMA_REPLY_SECONDS", "0");
  auto held = std::async(std::launch::async, [&] { return fetch(door_port, post("/v1/chat/completions", kChat)); });
  ASSERT_TRUE(testing::eventually([&] { return backend_->models()[0].waiting == 1; }));
  backend_->finish_restart();
  const Reply answered = held.get();
  EXPECT_EQ(answered.status, 200);
  EXPECT_NE(answered.body.find("Hello from the stand-in server."), std::string::npos);
  EXPECT_EQ(port(), door_port);
  EXPECT_EQ(fetch(door_port, get("/health")).status, 200);
  EXPECT_EQ(backend_->models()[0].restarts, 1);
}

TEST_F(FrontDoorTest, PastTheLoadTimeOutARequestGets503WithRetryAfter) {
  start_backend();
  FrontDoorOptions o;
  o.load_timeout = 200ms;
  start_door(o);
  backend_->begin_restart();
  const Reply r = fetch(port(), post("/v1/chat/completions", kChat));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("retry-after"), std::to_string(RETRY_AFTER.count()));
  EXPECT_NE(r.body.find("\"unavailable_error\""), std::string::npos);
}

TEST_F(FrontDoorTest, AStreamCutByTheServersDeathEndsWithOneErrorEventAndTheNextRequestIsServed) {
  start_backend({{"FAKE_LLAMA_TOKEN_SECONDS", "0.3"},
                 {"FAKE_LLAMA_REPLY", "a b c d e f g h i j k l m n o p q r s t u v w x y z"}});
  start_door();
  Client client(port());
  client.send(post("/v1/chat/completions", kStreamedChat));
  ASSERT_TRUE(client.read_until("\"a \""));
  backend_->signal_server(SIGKILL);
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n"));  // the body ends
  const std::string& got = client.got();
  const auto event = got.find("event: error\ndata: ");
  ASSERT_NE(event, std::string::npos) << got;
  EXPECT_EQ(got.find("event: error", event + 1), std::string::npos);  // one only
  EXPECT_NE(got.find("\"server_error\"", event), std::string::npos);
  EXPECT_EQ(got.find("[DONE]"), std::string::npos);

  // A request sent before anyone noticed the death finds no server: nothing
  // was sent, so it waits for the next one, which the restart brings.
  backend_->set_knob("FAKE_LLAMA_TOKEN_SECONDS", "0");
  auto held = std::async(std::launch::async, [&] { return fetch(port(), post("/v1/chat/completions", kChat)); });
  ASSERT_TRUE(testing::eventually([&] { return backend_->unreachable_reports() == 1; }));
  backend_->begin_restart();
  backend_->finish_restart();
  EXPECT_EQ(held.get().status, 200);
}

TEST_F(FrontDoorTest, AClientThatLeavesEndsItsGenerationOnTheServer) {
  start_backend();
  start_door();
  struct Case {
    std::string name;
    std::map<std::string, std::string> knobs;  // for the server of this case
    std::string request;
    std::string wait_for;  // what the client reads before it leaves
  };
  const std::vector<Case> cases = {
      {"a stream, after its first piece",
       {{"FAKE_LLAMA_TOKEN_SECONDS", "0.5"}, {"FAKE_LLAMA_REPLY_SECONDS", "0"}},
       post("/v1/chat/completions", kStreamedChat),
       "data: "},
      {"an answer still being made", {{"FAKE_LLAMA_REPLY_SECONDS", "60"}}, post("/v1/chat/completions", kChat), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.knobs) backend_->set_knob(k, v);
    backend_->begin_restart();
    backend_->finish_restart();
    Client client(port());
    client.send(c.request);
    if (!c.wait_for.empty()) {
      ASSERT_TRUE(client.read_until(c.wait_for));
    }
    ASSERT_TRUE(testing::eventually([&] { return !slots_idle(); }));
    client.close();
    EXPECT_TRUE(testing::eventually([&] { return slots_idle(); }));
    EXPECT_TRUE(testing::eventually([&] { return backend_->models()[0].in_flight == 0; }));
  }
  EXPECT_TRUE(log_lines().empty()) << log_lines().front();  // a client leaving is no error
}

TEST_F(FrontDoorTest, GuardsAnswerAsTheRequestDeserves) {
  start_backend();
  FrontDoorOptions o;
  o.api_key = "the-users-own-api-key-0123456789";
  o.allow_origins = {"https://app.example"};
  start_door(o);
  const std::string key = "Authorization: Bearer the-users-own-api-key-0123456789\r\n";
  const std::string models = "GET /v1/models HTTP/1.1\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::optional<std::string> allow_origin;  // the CORS header expected, if any
  };
  const std::vector<Case> cases = {
      {"a loopback host", models + "Host: localhost:" + std::to_string(port()) + "\r\n" + key + "\r\n", 200, {}},
      {"an HTTP/1.0 client without Host", "GET /v1/models HTTP/1.0\r\n" + key + "\r\n", 200, {}},
      {"Host evil.example", models + "Host: evil.example\r\n" + key + "\r\n", 403, {}},
      {"Host 127.0.0.1.evil.example", models + "Host: 127.0.0.1.evil.example\r\n" + key + "\r\n", 403, {}},
      {"an empty Host", models + "Host: \r\n" + key + "\r\n", 403, {}},
      {"two Hosts", models + "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n" + key + "\r\n", 403, {}},
      {"no key", get("/v1/models"), 401, {}},
      {"a wrong key of the right length", get("/v1/models", "Authorization: Bearer the-users-own-api-key-0123456780\r\n"),
       401, {}},
      {"the key as X-Api-Key", get("/v1/models", "X-Api-Key: the-users-own-api-key-0123456789\r\n"), 200, {}},
      {"/health needs no key", get("/health"), 200, {}},
      {"a relayed route needs the key", post("/v1/chat/completions", kChat), 401, {}},
      {"Origin null", post("/v1/chat/completions", kChat, key + "Origin: null\r\n"), 403, {}},
      {"a foreign page's POST", post("/v1/chat/completions", kChat, key + "Origin: http://evil.example\r\n"), 403, {}},
      {"a foreign page's simple GET, without CORS", get("/v1/models", key + "Origin: http://evil.example\r\n"), 200,
       {}},
      {"a trusted page's POST", post("/v1/chat/completions", kChat, key + "Origin: https://app.example\r\n"), 200,
       "https://app.example"},
      {"the door's own page", post("/v1/chat/completions", kChat, key + "Origin: http://127.0.0.1:" +
                                                                   std::to_string(port()) + "\r\n"),
       200, {}},
      {"a foreign preflight",
       "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
       "Access-Control-Request-Method: POST\r\n\r\n",
       403, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = fetch(port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("access-control-allow-origin"), c.allow_origin.value_or("(none)"));
    if (c.status == 401) {
      EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    }
    if (c.status >= 400) {
      EXPECT_NE(r.body.find("\"error\": {\"message\": "), std::string::npos) << r.body;
    }
  }

  // A trusted page's preflight gets exactly what it asked for.
  const Reply pre = fetch(port(), "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Origin: https://app.example\r\nAccess-Control-Request-Method: POST\r\n"
                                     "Access-Control-Request-Headers: authorization, content-type\r\n\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "POST");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization, content-type");
  // Only the requests that carried the key reached the server.
  for (const Json& s : upstream_requests()) EXPECT_EQ(s["target"], "/v1/chat/completions");
  EXPECT_EQ(upstream_requests().size(), 2u);
}

TEST_F(FrontDoorTest, WithoutAKeyTheOpenAIRoutesAreOpenOnLoopback) {
  start_backend();
  start_door();
  EXPECT_EQ(fetch(port(), post("/v1/chat/completions", kChat)).status, 200);
  EXPECT_EQ(fetch(port(), get("/metrics")).status, 200);
}

TEST_F(FrontDoorTest, TheOwnersRoutesNeedTheOwnersTokenEvenOnLoopback) {
  start_backend();
  FrontDoorOptions o;
  std::atomic<int> stops{0};
  o.on_stop = [&] { ++stops; };
  o.ui = [](const HttpRequest& r) { return HttpAnswer{200, "text/plain", "ui " + r.target}; };
  start_door(o);
  const std::string bearer = "Authorization: Bearer " + std::string(kOwnerToken) + "\r\n";
  const std::string cookie = "Cookie: kelmarin_admin_" + std::to_string(port()) + "=" + std::string(kOwnerToken) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"status without the token", get("/kelmarin/status"), 401},
      {"status with a wrong token", get("/kelmarin/status", "Authorization: Bearer not-the-owners\r\n"), 401},
      {"status with the token", get("/kelmarin/status", bearer), 200},
      {"the UI's API without it", post("/api/launch", "{}"), 401},
      {"the UI's API with the cookie", post("/api/launch", "{}", cookie), 200},
      {"the cookie from a foreign page", post("/api/launch", "{}", cookie + "Origin: http://localhost:9999\r\n"), 403},
      {"the page itself", get("/"), 200},
      {"stop without the token", post("/kelmarin/stop", "{}"), 401},
      {"stop with it", post("/kelmarin/stop", "{}", bearer), 202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = fetch(port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 401) {
      EXPECT_EQ(r.header("www-authenticate"), "Bearer");
    }
  }
  EXPECT_EQ(stops.load(), 1);
  const Json status = Json::parse(fetch(port(), get("/kelmarin/status", bearer)).body);
  EXPECT_EQ(status["models"][0]["name"], "door-model");
  EXPECT_EQ(status["models"][0]["state"], "ready");

  // The address the owner opens: its token becomes a cookie and leaves the
  // address bar.
  const Reply opened = fetch(port(), get("/?token=" + std::string(kOwnerToken) + "&tab=chat"));
  EXPECT_EQ(opened.status, 303);
  EXPECT_EQ(opened.header("location"), "/?tab=chat");
  EXPECT_EQ(opened.header("set-cookie"), "kelmarin_admin_" + std::to_string(port()) + "=" +
                                              std::string(kOwnerToken) + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(fetch(port(), get("/?token=guessed")).status, 403);

  // Another user of the machine can neither read the owner's token nor get
  // in without it.
  const fs::path token_file = dir_.path() / "token";
  std::ofstream(token_file) << kOwnerToken;
  ::chmod(token_file.c_str(), 0600);
  const std::string script = "curl -s -o /dev/null -w '%{http_code}' -H \"Authorization: Bearer $(cat " +
                             token_file.string() + " 2>/dev/null)\" http://127.0.0.1:" + std::to_string(port()) +
                             "/kelmarin/status";
  const auto other = run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", script},
                                 kHangLimit);
  ASSERT_TRUE(other.started) << other.error;
  EXPECT_EQ(other.out, "401");
}

TEST_F(FrontDoorTest, HostileClientsAndAnswersCostOnlyThemselves) {
  start_backend();
  FrontDoorOptions o;
  o.body_limit = 4096;
  o.io_timeout = 1s;
  start_door(o);

  // A body over the cap.
  const Reply big = fetch(port(), post("/v1/chat/completions", std::string(8192, 'x')));
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find("larger than 4096 bytes"), std::string::npos);

  // A client sending a byte at a time is closed by the time limit, and
  // others are served meanwhile.
  Client slow(port());
  const std::string request = post("/v1/chat/completions", kChat);
  std::atomic<bool> slow_done{false};
  std::thread trickle([&] {
    for (std::size_t i = 0; i < request.size() && !slow_done; ++i) {
      try {
        slow.send(request.substr(i, 1));
      } catch (const std::exception&) {
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  EXPECT_EQ(fetch(port(), post("/v1/chat/completions", kChat)).status, 200);
  EXPECT_TRUE(slow.read_to_end());
  EXPECT_EQ(slow.got().find("HTTP/1.1 200"), std::string::npos);
  slow_done = true;
  trickle.join();

  // A thousand idle connections leave serving as it was.
  raise_open_file_limit();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Client>(port()));
  EXPECT_EQ(fetch(port(), post("/v1/chat/completions", kChat)).status, 200);
  idle.clear();
}

TEST_F(FrontDoorTest, AMalformedAnswerFailsOnlyItsOwnRequest) {
  start_backend({{"FAKE_LLAMA_MALFORMED", "head"}});
  start_door();
  const Reply head = fetch(port(), post("/v1/chat/completions", kChat));
  EXPECT_EQ(head.status, 502);
  EXPECT_NE(head.body.find("malformed"), std::string::npos);

  backend_->set_knob("FAKE_LLAMA_MALFORMED", "chunks");
  backend_->begin_restart();
  backend_->finish_restart();
  Client client(port());
  client.send(post("/v1/chat/completions", kStreamedChat));
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n"));
  EXPECT_NE(client.got().find("event: error"), std::string::npos);
  EXPECT_NE(client.got().find("malformed"), std::string::npos);

  // The next request, on a sound server, is served as ever.
  backend_->set_knob("FAKE_LLAMA_MALFORMED", "");
  backend_->begin_restart();
  backend_->finish_restart();
  EXPECT_EQ(fetch(port(), post("/v1/chat/completions", kChat)).status, 200);
}

TEST_F(FrontDoorTest, ModelsAndMetricsTellWhatWasServed) {
  start_backend({{"FAKE_LLAMA_REPLY", "one two three"}});
  start_door();
  ASSERT_EQ(fetch(port(), post("/v1/chat/completions", kChat)).status, 200);
  Client client(port());
  client.send(post("/v1/chat/completions", kStreamedChat));
  ASSERT_TRUE(client.read_until("\r\n0\r\n\r\n"));
  client.close();

  const Json models = Json::parse(fetch(port(), get("/v1/models")).body);
  ASSERT_EQ(models["data"].size(), 1u);
  EXPECT_EQ(models["data"][0]["id"], "door-model");
  EXPECT_EQ(models["data"][0]["state"], "ready");
  EXPECT_EQ(models["data"][0]["context"], 4096);

  const std::string text = fetch(port(), get("/metrics")).body;
  const auto has = [&](const std::string& line) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  };
  has(R"(kelmarin_requests_total{model="door-model",route="/v1/chat/completions",status="200"} 2)");
  // "say hello" is 2 prompt tokens to the stand-in; each answer 3 pieces.
  has(R"(kelmarin_prompt_tokens_total{model="door-model"} 4)");
  has(R"(kelmarin_generated_tokens_total{model="door-model"} 6)");
  has(R"(kelmarin_time_to_first_token_seconds_count{model="door-model"} 1)");
  has(R"(kelmarin_boots_total{model="door-model"} 1)");
  has(R"(kelmarin_model_state{model="door-model",state="ready"} 1)");
  has(R"(kelmarin_requests_waiting{model="door-model"} 0)");
  has(R"(kelmarin_ladder_rung{model="door-model"} 0)");
}

// Several models behind the door: a request's "model" picks one.
class TwoModels : public Backend {
 public:
  std::vector<ModelStatus> models() const override {
    ModelStatus a, b;
    a.name = "alpha";
    a.state = ModelState::Ready;
    b.name = "beta";
    b.state = ModelState::Loading;
    return {a, b};
  }
  bool routes_by_model() const override { return true; }
  AcquireResult acquire(const std::string& model, std::chrono::steady_clock::time_point,
                        const std::function<bool()>&, std::uint64_t) override {
    asked.push_back(model);
    AcquireResult r;
    if (model != "alpha" && model != "beta") {
      r.kind = AcquireResult::Kind::UnknownModel;
      r.known = {"alpha", "beta"};
    }
    r.state = ModelState::Loading;
    return r;  // else: not ready in time
  }
  std::vector<std::string> asked;
};

TEST(FrontDoorRouting, ARequestsModelPicksItsServerAndAnUnknownOneGetsTheNames) {
  auto backend = std::make_shared<TwoModels>();
  FrontDoorOptions o;
  o.admin_token = "t";
  FrontDoor door(o, backend);
  const auto chat = [&](const std::string& body) {
    return door.handle(HttpRequest{"POST", "/v1/chat/completions", std::nullopt, std::nullopt, body});
  };
  const HttpAnswer unknown = chat(R"({"model": "gamma", "messages": []})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Json::parse(unknown.body)["error"]["message"],
            "the model 'gamma' does not exist; the models are: alpha, beta");
  EXPECT_EQ(Json::parse(unknown.body)["error"]["code"], "model_not_found");
  EXPECT_EQ(chat(R"({"model": "beta"})").status, 503);  // still loading
  EXPECT_EQ(backend->asked, (std::vector<std::string>{"gamma", "beta"}));
  // /health waits for every model; /v1/models lists each with its state.
  const HttpAnswer health = door.handle(HttpRequest{"GET", "/health", std::nullopt, std::nullopt, ""});
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(Json::parse(health.body)["status"], "loading");
  const Json listed = Json::parse(door.handle(HttpRequest{"GET", "/v1/models", std::nullopt, std::nullopt, ""}).body);
  ASSERT_EQ(listed["data"].size(), 2u);
  EXPECT_EQ(listed["data"][1]["id"], "beta");
  EXPECT_EQ(listed["data"][1]["state"], "loading");
}

// A backend that unloads as it is told, recording what it was asked.
class Unloading : public TwoModels {
 public:
  UnloadResult unload(const std::string& model) override {
    asked_unload.push_back(model);
    return results.at(model);
  }
  std::map<std::string, UnloadResult> results;
  std::vector<std::string> asked_unload;
};

TEST(FrontDoorUnload, TheOwnerUnloadsAModelAndIsToldWhatHappened) {
  auto backend = std::make_shared<Unloading>();
  backend->results = {{"alpha", UnloadResult::Unloaded},
                      {"beta", UnloadResult::Draining},
                      {"gamma", UnloadResult::NotLoaded},
                      {"delta", UnloadResult::Unsupported}};
  FrontDoorOptions o;
  o.admin_token = "owner";
  FrontDoor door(o, backend);
  const auto unload = [&](const std::string& body, const std::string& token = "owner") {
    HttpRequest r{"POST", "/kelmarin/unload", std::nullopt, std::nullopt, body};
    r.headers = {{"Authorization", "Bearer " + token}};
    return door.handle(r);
  };
  struct Case {
    std::string body;
    int status;
    Json answer;  // the body, or the error's code
  };
  const Case cases[] = {
      {R"({"model": "alpha"})", 200, Json{{"unloaded", "alpha"}}},
      {R"({"model": "beta"})", 202, Json{{"draining", "beta"}}},
      {R"({"model": "gamma"})", 404, "model_not_loaded"},
      {R"({"model": "delta"})", 409, "unload_unsupported"},
      {R"({"model": ""})", 400, 400},
      {R"({"name": "alpha"})", 400, 400},
      {R"({"model": 3})", 400, 400},
      {"not json", 400, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpAnswer a = unload(c.body);
    EXPECT_EQ(a.status, c.status);
    const Json j = Json::parse(a.body);
    EXPECT_EQ(c.status < 300 ? j : j["error"]["code"], c.answer) << a.body;
  }
  // Only the well-formed ones reached the backend, and never without the token.
  EXPECT_EQ(unload(R"({"model": "alpha"})", "not-the-owner").status, 401);
  EXPECT_EQ(backend->asked_unload, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  // A GET is no unload.
  HttpRequest get{"GET", "/kelmarin/unload", std::nullopt, std::nullopt, ""};
  get.headers = {{"Authorization", "Bearer owner"}};
  EXPECT_EQ(door.handle(get).status, 404);
}

// ---- servers of the test's own: the answers' figures, a slow client ---------

// The bytes waiting in the send queue (not yet acknowledged) and in the
// receive queue (not yet read) of this machine's IPv4 connection from
// `local` to `remote` (ports on 127.0.0.1), as /proc/net/tcp tells them:
// what a socket of another program (here, the door's) holds.
struct Queues {
  std::size_t send = 0, receive = 0;
};
std::optional<Queues> tcp_queues(int local, int remote) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  char want_local[32], want_remote[32];
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", local);
  std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", remote);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != want_local || to != want_remote || state != "01") continue;  // 01: established
    const auto colon = queues.find(':');
    return Queues{std::stoul(queues.substr(0, colon), nullptr, 16), std::stoul(queues.substr(colon + 1), nullptr, 16)};
  }
  return std::nullopt;
}

int local_port(int socket) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

int peer_port(int socket) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  ::getpeername(socket, reinterpret_cast<sockaddr*>(&at), &size);
  return ntohs(at.sin_port);
}

// An upstream that writes one long stream of events as fast as its socket
// takes them, counting what the socket took and telling when it had no room.
class FloodingUpstream {
 public:
  static constexpr int kSendBuffer = 32 << 10;

  explicit FloodingUpstream(std::size_t total) {
    std::string event;
    for (std::size_t n = 0; payload_.size() < total; ++n) {
      event = "data: {\"n\": " + std::to_string(n) + ", \"text\": \"" + std::string(1000, 'x') + "\"}\n\n";
      payload_ += event;
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FloodingUpstream() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  const std::string& payload() const { return payload_; }
  std::size_t written() const { return written_.load(); }
  bool finished() const { return finished_.load(); }
  // The socket has had no room for the last two looks (100 ms).
  bool stalled() const { return full_looks_.load() >= 2; }
  // The door's end of the connection, once it came.
  int door_port() const { return door_port_.load(); }

 private:
  void serve() {
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    door_port_ = peer_port(conn_);
    ::setsockopt(conn_, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    ::fcntl(conn_, F_SETFL, ::fcntl(conn_, F_GETFL) | O_NONBLOCK);
    if (!put(head_)) return;
    constexpr std::size_t kChunk = 64 << 10;
    for (std::size_t at = 0; at < payload_.size(); at += kChunk) {
      const std::string_view piece = std::string_view(payload_).substr(at, kChunk);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!put(size) || !put(piece) || !put("\r\n")) return;
    }
    if (put("0\r\n\r\n")) finished_ = true;
    while (!stop_) {  // the door closes it once the answer is through
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(conn_, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(conn_);
  }

  bool put(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_) return false;
      const ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        full_looks_ = 0;
        written_ += static_cast<std::size_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{conn_, POLLOUT, 0};
      if (::poll(&p, 1, 50) == 0) ++full_looks_;
    }
    return true;
  }

  const std::string head_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string payload_;
  int listener_ = -1;
  int conn_ = -1;
  std::atomic<int> door_port_{0};
  int port_ = 0;
  std::atomic<std::size_t> written_{0};
  std::atomic<int> full_looks_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One model whose server is the test's.
class OneServer : public Backend {
 public:
  explicit OneServer(int port) { gate_.ready(port, "k"); }
  std::vector<ModelStatus> models() const override { return {gate_.status()}; }
  AcquireResult acquire(const std::string&, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::uint64_t min_generation) override {
    return gate_.acquire(deadline, cancelled, min_generation);
  }

 private:
  UpstreamGate gate_{"one"};
};

TEST(FrontDoorUsage, OnlyTheAnswersOwnUsageAndTimingsAreCounted) {
  // A server of the test's whose answers are the table's, in turn.
  struct Case {
    std::string answer;
    std::int64_t prompt, generated;  // what the counters grow by
    int rates;                       // token rates observed
  };
  const std::vector<Case> cases = {
      {R"({"usage": {"prompt_tokens": 3, "completion_tokens": 5}})", 3, 5, 0},
      {R"( { "id" : "x", "usage" : { "prompt_tokens" : 2 , "completion_tokens" : 1 } } )", 2, 1, 0},
      // One nested deeper, or quoted in a text, is not the answer's.
      {R"({"choices": [{"usage": {"prompt_tokens": 100, "completion_tokens": 100}}],)"
       R"( "usage": {"prompt_tokens": 4, "completion_tokens": 4, "details": {"cached": [1, {"a": "}"}]}}})",
       4, 4, 0},
      {R"({"text": "say \"usage\": {\"prompt_tokens\": 9} \\", "usage": {"prompt_tokens": 1, "completion_tokens": 2}})",
       1, 2, 0},
      {R"({"choices": [{"usage": {"prompt_tokens": 100, "completion_tokens": 100}}]})", 0, 0, 0},
      {R"({"usage": "none", "timings": {"predicted_per_second": 50.5}})", 0, 0, 1},
      {R"({"timings": {"predicted_per_second": 0}})", 0, 0, 0},
      // Broken off, or no object at all: nothing.
      {R"({"usage": {"prompt_tokens": 3, "completion_tokens": 5})", 0, 0, 0},
      {R"({"usage" {"prompt_tokens": 3, "completion_tokens": 5}})", 0, 0, 0},
      {R"(["usage", {"prompt_tokens": 3}])", 0, 0, 0},
      {R"({"usage": {"prompt_tokens": 3, "completion_tokens": 5}} {})", 0, 0, 0},
      {"{}", 0, 0, 0},
  };
  std::atomic<std::size_t> next{0};
  HttpServerOptions so;
  HttpServer upstream(so, [&](const HttpRequest&) {
    HttpAnswer a;
    a.content_type = "application/json";
    a.body = cases[next++].answer;
    return a;
  });
  upstream.bind();
  std::thread upstream_serving([&] { upstream.serve(); });

  FrontDoorOptions o;
  o.admin_token = "t";
  FrontDoor door(o, std::make_shared<OneServer>(upstream.port()));
  const auto figure = [&door](const std::string& series) -> std::int64_t {
    std::int64_t value = 0;
    RE2::PartialMatch(door.metrics_text(), "\n" + RE2::QuoteMeta(series) + "\\{model=\"one\"\\} (\\d+)\n", &value);
    return value;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::int64_t prompt = figure("kelmarin_prompt_tokens_total");
    const std::int64_t generated = figure("kelmarin_generated_tokens_total");
    const std::int64_t rates = figure("kelmarin_generated_tokens_per_second_count");
    const HttpAnswer a = door.handle(HttpRequest{"POST", "/v1/completions", std::nullopt, std::nullopt, "{}"});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(figure("kelmarin_prompt_tokens_total") - prompt, c.prompt);
    EXPECT_EQ(figure("kelmarin_generated_tokens_total") - generated, c.generated);
    EXPECT_EQ(figure("kelmarin_generated_tokens_per_second_count") - rates, c.rates);
  }
  upstream.stop();
  upstream_serving.join();
}

TEST(FrontDoorBackpressure, AClientThatReadsNothingStopsTheServersWritesAndTheDoorHoldsOnlyAPiece) {
  // Long enough that no buffers between the two ends could hold it.
  FloodingUpstream upstream(128 << 20);
  FrontDoorOptions o;
  o.port = 0;
  o.admin_token = std::string(kOwnerToken);
  FrontDoor door(o, std::make_shared<OneServer>(upstream.port()));
  door.bind();
  std::thread serving([&] { door.serve(); });

  asio::io_context ioc;
  tcp::socket client(ioc);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(32 << 10));
  client.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(door.port())});
  const int client_port = local_port(client.native_handle());
  asio::write(client, asio::buffer(post("/v1/completions", R"({"prompt": "flood", "stream": true})")));

  // What the client read off its socket, and the body it decoded so far,
  // checked against what the upstream sent as it comes.
  std::size_t got = 0;
  std::size_t body_at = 0;
  bool body_matches = true;
  std::string pending;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(true);
  const auto take = [&](const char* bytes, std::size_t n) {
    got += n;
    pending.append(bytes, n);
    char out[64 << 10];
    while (!parser.is_done()) {
      parser.get().body().data = out;
      parser.get().body().size = sizeof out;
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(pending), ec);
      pending.erase(0, used);
      const std::size_t n_out = sizeof out - parser.get().body().size;
      body_matches = body_matches && std::string_view(upstream.payload()).substr(body_at, n_out) ==
                                         std::string_view(out, n_out);
      body_at += n_out;
      if (ec == http::error::need_more) return;  // the rest of a line or head to come
      if (ec == http::error::need_buffer) ec = {};
      ASSERT_FALSE(ec) << ec.message();
      if (used == 0 && n_out == 0) return;
    }
  };
  const auto read = [&](std::size_t bytes) {
    char buf[16 << 10];
    while (bytes > 0) {
      const std::size_t n = client.read_some(asio::buffer(buf, std::min(bytes, sizeof buf)));
      take(buf, n);
      bytes -= n;
    }
  };
  // The bytes the upstream's socket took that the client has not read, less
  // those in the four sockets' queues between them: what the door itself
  // holds. (The door frames the stream anew, with a longer head, so this
  // comes out a few hundred bytes low, never high.) The queues are read one
  // after another, so the figure holds only while nothing moves: it is taken
  // once two readings a moment apart agree.
  const auto held_by_door = [&]() -> std::int64_t {
    const int door_in = door.port(), door_out = upstream.door_port();
    const auto reading = [&]() -> std::optional<std::array<std::size_t, 5>> {
      const std::size_t written = upstream.written();
      const auto upstream_socket = tcp_queues(upstream.port(), door_out);
      const auto door_from_upstream = tcp_queues(door_out, upstream.port());
      const auto door_to_client = tcp_queues(door_in, client_port);
      const auto client_socket = tcp_queues(client_port, door_in);
      if (!upstream_socket || !door_from_upstream || !door_to_client || !client_socket) return std::nullopt;
      return std::array<std::size_t, 5>{written, upstream_socket->send, door_from_upstream->receive,
                                        door_to_client->send, client_socket->receive};
    };
    std::optional<std::array<std::size_t, 5>> last, now;
    const bool still = testing::eventually([&] {
      last = std::exchange(now, reading());
      return now && last == now;
    }, kHangLimit);
    if (!still || !now) {
      ADD_FAILURE() << (now ? "the stream never stood still" : "a connection is missing from /proc/net/tcp");
      return 0;
    }
    const auto& r = *now;
    return static_cast<std::int64_t>(r[0]) - static_cast<std::int64_t>(got) -
           static_cast<std::int64_t>(r[1] + r[2] + r[3] + r[4]);
  };
  // One piece, and the read buffer: one read from the socket takes at most
  // 64 KiB, beside what is left of the read before it.
  const std::int64_t one_piece = UPSTREAM_PIECE_BYTES + 2 * (64 << 10);
  // A stall after the upstream wrote more than `since`: one seen before that
  // is the last one's, with the door still on its way.
  const auto stalls = [&](std::size_t since) {
    return testing::eventually(
        [&] { return upstream.finished() || (upstream.written() > since && upstream.stalled()); }, kHangLimit);
  };

  // Reading nothing, the client stops the upstream within the buffers.
  ASSERT_TRUE(stalls(0));
  EXPECT_FALSE(upstream.finished());
  EXPECT_LT(upstream.written(), upstream.payload().size() / 4);
  EXPECT_LE(held_by_door(), one_piece);
  // Reading a little at a time lets the upstream on, never the door hold more.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    const std::size_t before = upstream.written();
    read(4 << 20);
    ASSERT_TRUE(stalls(before));
    EXPECT_FALSE(upstream.finished());
    EXPECT_LE(held_by_door(), one_piece);
  }
  // The rest comes whole and in order.
  for (beast::error_code ec; !ec;) {
    char buf[64 << 10];
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    take(buf, n);
  }
  EXPECT_TRUE(upstream.finished());
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(body_at, upstream.payload().size());
  EXPECT_TRUE(body_matches);

  door.stop();
  serving.join();
}

// ---- the port ----------------------------------------------------------------------

TEST(FrontDoorPort, ANamedPortThatIsTakenIsAnErrorNamingItsHolder) {
  const int base = testing::free_port_block(2);
  asio::io_context ioc;
  tcp::acceptor holder(ioc, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(base)});
  auto backend = std::make_shared<StandinBackend>(StandinBackend::Options{});
  FrontDoorOptions o;
  o.admin_token = "t";
  o.port = base;
  try {
    FrontDoor(o, backend).bind();
    ADD_FAILURE() << "bound a taken port";
  } catch (const std::runtime_error& e) {
    std::string self;  // this program's name, as the system shows it
    std::getline(std::ifstream("/proc/self/comm"), self);
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(base) + " is taken by " + self + " (pid " +
                                         std::to_string(current_process_id()) +
                                         "); `kelmarin ps` lists Kelmarin's own servers");
  }
  // With none named, the first free one from the default.
  o.port.reset();
  o.default_port = base;
  FrontDoor door(o, backend);
  door.bind();
  EXPECT_EQ(door.port(), base + 1);
  EXPECT_EQ(door.endpoint(), "http://127.0.0.1:" + std::to_string(base + 1) + "/v1");
}

}  // namespace
}  // namespace kelmarin
