// Models on demand against the stand-in llama-server and nvidia-smi: routing
// by name, alias and path; an unknown name; a load on the first request;
// residency by memory (the memory reading is the test's: room for so many
// servers of the stand-in, counted in the process table), with an idle model
// unloaded to make room and a busy one kept; the queue's bound; the idle
// time to live.
#include "model_server.h"

#include <gtest/gtest.h>

#include <thread>

#include <atomic>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "front_door.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGpuTools;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::int64_t kModelBytes = std::int64_t{1} << 30;  // what each model takes, in the test's world
constexpr auto kBound = 60s;

class ModelServer : public ::testing::Test {
 protected:
  ModelServer() : gpu_(fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}) {}

  void SetUp() override {
    for (const char* knob : {"FAKE_GPU_FREE_MIB", "FAKE_LLAMA_LOAD_SECONDS", "FAKE_LLAMA_DIE_AFTER",
                             "FAKE_LLAMA_NEVER_HEALTHY", "FAKE_LLAMA_GENERATE_FAILS", "FAKE_LLAMA_REFUSE_START"})
      env_.set(knob, std::nullopt);
    for (const auto& [name, value] : gpu_.env()) env_.set(name, value);
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "models");
    fs::create_directories(dir_.path() / "keys");
    env_.set("TMPDIR", (dir_.path() / "tmp").string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
    gpu_.set_state(
        Json{{"name", "Fake RTX"}, {"total_mib", 24576}, {"free_mib", 20000}, {"driver_version", "550.54"}});
    for (const char* name : {"alpha", "beta", "gamma"})
      testing::GgufWriter::llama(std::string("Serve Test ") + name, 8, 8, 32768)
          .write(model(name), 100'000'000);
  }

  fs::path model(const std::string& name) const { return dir_.path() / "models" / (name + ".gguf"); }

  // The stand-in servers of `name` that run now.
  std::size_t servers_of(const std::string& name) const { return testing::pids_with_arg(model(name).string()).size(); }
  std::size_t servers() const {
    return testing::pids_with_arg((dir_.path() / "models").string()).size();
  }

  void write_config(const std::string& text) const { std::ofstream(dir_.path() / "models.toml") << text; }

  // A backend whose machine has room for `room` models beside the reserve.
  std::shared_ptr<ServeBackend> backend(int room, std::size_t queue_limit = SERVE_QUEUE_LIMIT) {
    CatalogueOptions c;
    c.folders = {ModelFolder{dir_.path() / "models", "models-dir", true}};
    c.config_file = dir_.path() / "models.toml";
    ServeOptions o;
    o.server_bin = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
    o.db = dir_.path() / "configs.db";
    o.key_dir = dir_.path() / "keys";
    o.default_ctx = 4096;
    o.queue_limit = queue_limit;
    o.idle_check = 50ms;
    o.serving.watch = false;
    o.serving.stop_grace = 2s;
    o.port_block = [] { return testing::free_port_block(LAUNCH_PORT_SPAN); };
    o.reserve_bytes = kModelBytes / 4;
    ServeRuntime rt;
    rt.footprint_bytes = [](const CatalogueEntry&, std::int64_t, const UserFlags&) { return kModelBytes; };
    rt.free_bytes = [this, room] {
      ++readings_;
      return room * kModelBytes + o_reserve() - static_cast<std::int64_t>(servers()) * kModelBytes;
    };
    return std::make_shared<ServeBackend>(std::make_shared<Catalogue>(std::move(c)), std::move(o), std::move(rt));
  }
  static std::int64_t o_reserve() { return kModelBytes / 4; }

  static HttpAnswer chat(FrontDoor& door, const std::string& model) {
    return door.handle(HttpRequest{"POST", "/v1/chat/completions", std::nullopt, std::nullopt,
                                   R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": "hi"}]})"});
  }
  static std::unique_ptr<FrontDoor> door(const std::shared_ptr<Backend>& b) {
    FrontDoorOptions o;
    o.admin_token = "t";
    o.load_timeout = kBound;
    return std::make_unique<FrontDoor>(o, b);
  }
  static AcquireResult lease(Backend& b, const std::string& model, std::chrono::milliseconds wait = kBound) {
    return b.acquire(model, std::chrono::steady_clock::now() + wait, [] { return false; });
  }
  static Json listed(FrontDoor& door) {
    return Json::parse(door.handle(HttpRequest{"GET", "/v1/models", std::nullopt, std::nullopt, ""}).body);
  }
  static std::string status_of(const Json& list, const std::string& id) {
    for (const auto& m : list["data"])
      if (m["id"] == id) return m.value("status", "");
    return "missing";
  }

  std::atomic<int> readings_{0};  // free-memory readings taken
  TempDir dir_;
  FakeGpuTools gpu_;
  ScopedEnv env_;
};

TEST_F(ModelServer, RoutesByNameAliasAndPathAndAnUnknownNameGetsTheClosestNames) {
  write_config("[models.\"beta\"]\nalias = \"second\"\n");
  auto b = backend(3);
  auto d = door(b);
  EXPECT_EQ(status_of(listed(*d), "alpha"), "available");

  // The first request loads the model, waits for it and is answered.
  const HttpAnswer first = chat(*d, "alpha");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.body.find("choices"), std::string::npos);
  EXPECT_EQ(servers_of("alpha"), 1u);
  EXPECT_EQ(status_of(listed(*d), "alpha"), "loaded");
  EXPECT_EQ(status_of(listed(*d), "beta"), "available");

  EXPECT_EQ(chat(*d, "second").status, 200);             // the alias
  EXPECT_EQ(chat(*d, model("beta").string()).status, 200);  // the path
  EXPECT_EQ(chat(*d, "alpha").status, 200);               // loaded: no new load
  EXPECT_EQ(b->loads(), 2);
  EXPECT_EQ(servers_of("beta"), 1u);

  const HttpAnswer unknown = chat(*d, "betta");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Json::parse(unknown.body)["error"]["message"],
            "the model 'betta' does not exist; the models are: beta, alpha, gamma");

  // A file added later is found without a restart.
  testing::GgufWriter::llama("Serve Test delta", 8, 8, 32768).write(dir_.path() / "models" / "delta.gguf", 100'000'000);
  EXPECT_EQ(chat(*d, "delta").status, 200);

  b->stop_all();
  EXPECT_TRUE(testing::eventually([&] { return servers() == 0; }));
}

TEST_F(ModelServer, OnMemoryForOneRequestsAlternatingBetweenTwoModelsAreAllAnswered) {
  auto b = backend(1);
  auto d = door(b);
  for (int i = 0; i < 4; ++i) {
    const std::string name = i % 2 == 0 ? "alpha" : "beta";
    const HttpAnswer a = chat(*d, name);
    ASSERT_EQ(a.status, 200) << name << ": " << a.body;
    // The other model was unloaded to make room: never two at once.
    EXPECT_EQ(servers(), 1u);
    EXPECT_EQ(servers_of(name), 1u);
    EXPECT_EQ(b->loaded(), std::vector<std::string>{name});
  }
  EXPECT_EQ(b->loads(), 4);
}

TEST_F(ModelServer, OnMemoryForOneConcurrentRequestsForTwoModelsAreAllAnsweredAndNeverCut) {
  auto b = backend(1);
  auto d = door(b);
  std::vector<std::future<std::vector<int>>> clients;
  for (int c = 0; c < 3; ++c)
    clients.push_back(std::async(std::launch::async, [&, c] {
      std::vector<int> statuses;
      for (int i = 0; i < 3; ++i) statuses.push_back(chat(*d, (c + i) % 2 == 0 ? "alpha" : "beta").status);
      return statuses;
    }));
  for (auto& c : clients) EXPECT_EQ(c.get(), (std::vector<int>{200, 200, 200}));
  EXPECT_LE(servers(), 1u);
}

TEST_F(ModelServer, AnIdleModelMakesRoomAndABusyOneIsKept) {
  auto b = backend(2);
  auto d = door(b);
  ASSERT_EQ(chat(*d, "alpha").status, 200);
  AcquireResult busy = lease(*b, "beta");  // a request in flight on beta
  ASSERT_EQ(busy.kind, AcquireResult::Kind::Leased);
  ASSERT_EQ(servers(), 2u);

  // gamma needs room: alpha, idle, is unloaded; beta, busy, is kept.
  EXPECT_EQ(chat(*d, "gamma").status, 200);
  EXPECT_EQ(servers_of("alpha"), 0u);
  EXPECT_EQ(servers_of("beta"), 1u);
  EXPECT_FALSE(busy.lease->lost());

  // Now nothing idle is left but gamma; with beta still busy, alpha takes
  // gamma's place, never beta's.
  EXPECT_EQ(chat(*d, "alpha").status, 200);
  EXPECT_EQ(servers_of("gamma"), 0u);
  EXPECT_EQ(servers_of("beta"), 1u);
  EXPECT_FALSE(busy.lease->lost());
  busy.lease->release();
  EXPECT_EQ(b->loads(), 4);
}

TEST_F(ModelServer, WithNoIdleModelToUnloadARequestWaitsInABoundedQueue) {
  auto b = backend(1, /*queue_limit=*/1);
  AcquireResult busy = lease(*b, "alpha");
  ASSERT_EQ(busy.kind, AcquireResult::Kind::Leased);

  // beta cannot load while alpha is busy: the first request waits...
  auto waiter = std::async(std::launch::async, [&] { return lease(*b, "beta"); });
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& m : b->models())
      if (m.name == "beta") return m.waiting == 1;
    return false;
  }));
  // While it waits, the free memory is read at most once a FREE_MEMORY_RECHECK,
  // not at every look (the reading runs the GPU's tool).
  const int readings = readings_.load();
  std::this_thread::sleep_for(FREE_MEMORY_RECHECK / 2 * 3);
  EXPECT_LE(readings_.load() - readings, 2);
  // ...and one beyond the bound is turned away at once (the door's 503).
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(lease(*b, "beta").kind, AcquireResult::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(servers_of("beta"), 0u);
  EXPECT_EQ(servers_of("alpha"), 1u);

  // Once alpha's request ends, alpha is idle, makes room, and beta's waiting
  // request is served.
  busy.lease->release();
  AcquireResult served = waiter.get();
  ASSERT_EQ(served.kind, AcquireResult::Kind::Leased);
  EXPECT_EQ(servers_of("alpha"), 0u);
  EXPECT_EQ(servers_of("beta"), 1u);
}

TEST_F(ModelServer, AnIdleModelIsUnloadedAfterItsTimeToLiveAndAPinnedOneStays) {
  write_config("[models.\"alpha\"]\nttl = 1\n[models.\"beta\"]\nttl = 1\npinned = true\n");
  auto b = backend(3);
  auto d = door(b);
  ASSERT_EQ(chat(*d, "beta").status, 200);
  ASSERT_EQ(chat(*d, "alpha").status, 200);
  ASSERT_EQ(servers(), 2u);
  EXPECT_TRUE(testing::eventually([&] { return servers_of("alpha") == 0; }, 20s));
  EXPECT_EQ(b->loaded(), std::vector<std::string>{"beta"});
  EXPECT_EQ(servers_of("beta"), 1u);
  EXPECT_EQ(status_of(listed(*d), "alpha"), "available");
  // Unloaded, it loads again on the next request.
  EXPECT_EQ(chat(*d, "alpha").status, 200);
}

}  // namespace
}  // namespace kelmarin
