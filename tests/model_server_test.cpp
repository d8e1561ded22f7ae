// Models on demand against the stand-in llama-server and nvidia-smi: routing
// by name, alias and path; an unknown name; a load on the first request;
// residency by memory (the memory reading is the test's: room for so many
// servers of the stand-in, counted in the process table), with an idle model
// unloaded to make room and a busy one kept; the queue's bound; the idle
// time to live.
#include "model_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include "door_metrics.h"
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

// ---- residency against a fake machine ---------------------------------------
// The launch is the test's: a fake server takes its model's footprint out of
// the fake GPU's memory while it runs and gives it back when it ends, so the
// free memory the backend reads is what the servers of that moment leave.

AcquireResult lease_on(Backend& b, const std::string& model) {
  return b.acquire(model, std::chrono::steady_clock::now() + kBound, [] { return false; });
}

// One GPU's memory, as the fake servers take it.
class FakeMemory {
 public:
  explicit FakeMemory(std::int64_t total) : total_(total) {}
  std::int64_t free() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_ - used_;
  }
  void take(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    used_ += bytes;
    lowest_free_ = std::min(lowest_free_, total_ - used_);
  }
  void give(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    used_ -= bytes;
  }
  // The least free memory there ever was; negative: out of memory.
  std::int64_t lowest_free() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lowest_free_;
  }

 private:
  mutable std::mutex mu_;
  const std::int64_t total_;
  std::int64_t used_ = 0;
  std::int64_t lowest_free_ = total_;
};

// A server that holds its memory until it is ended.
class FakeServer final : public Process {
 public:
  FakeServer(std::shared_ptr<FakeMemory> memory, std::int64_t bytes) : memory_(std::move(memory)), bytes_(bytes) {
    memory_->take(bytes_);
  }
  ~FakeServer() override { end(-15); }
  int pid() const override { return 4000; }
  std::optional<int> poll() override {
    std::lock_guard<std::mutex> lock(mu_);
    return code_;
  }
  std::optional<int> wait(std::optional<std::chrono::milliseconds>) override { return poll(); }
  void terminate() override { end(-15); }
  void kill() override { end(-9); }

 private:
  void end(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    if (code_) return;
    code_ = code;
    memory_->give(bytes_);
  }
  std::mutex mu_;
  const std::shared_ptr<FakeMemory> memory_;
  const std::int64_t bytes_;
  std::optional<int> code_;
};

// A free-VRAM probe whose figure the test sets; counts its reads.
class SetVram final : public Probe {
 public:
  std::string name() const override { return "vram_free"; }
  Measurement read() override {
    ++reads;
    return Measurement("vram_free", mib.load(), "MiB", "measured");
  }
  std::atomic<double> mib{8000};
  std::atomic<int> reads{0};
};

class Residency : public ::testing::Test {
 protected:
  static constexpr std::int64_t kReserve = std::int64_t{1} << 30;

  void SetUp() override {
    fs::create_directories(dir_.path() / "models");
    for (const char* name : {"alpha", "beta", "gamma"})
      testing::GgufWriter::llama(std::string("Residency ") + name, 8, 8, 32768)
          .write(dir_.path() / "models" / (std::string(name) + ".gguf"), 1'000'000);
  }

  // A backend on `models` models' worth of memory beside the reserve.
  std::shared_ptr<ServeBackend> backend(double models, std::chrono::milliseconds fairness,
                                        const std::function<void(ServeOptions&)>& tweak = nullptr) {
    memory_ = std::make_shared<FakeMemory>(static_cast<std::int64_t>(models * kModelBytes) + kReserve);
    CatalogueOptions c;
    c.folders = {ModelFolder{dir_.path() / "models", "models-dir", true}};
    c.config_file = dir_.path() / "models.toml";
    ServeOptions o;
    o.server_bin = "/fake/llama-server";
    o.db = dir_.path() / "configs.db";
    o.key_dir = dir_.path();
    o.default_ctx = 4096;
    o.idle_check = 20ms;
    o.fairness = fairness;
    o.reserve_bytes = kReserve;
    o.serving.watch = false;
    o.port_block = [n = std::make_shared<std::atomic<int>>(9000)] { return n->fetch_add(100); };
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(line);
    };
    if (tweak) tweak(o);
    ServeRuntime rt;
    rt.footprint_bytes = [this](const CatalogueEntry& e, std::int64_t, const UserFlags&) {
      return ModelFootprint(footprint(e.name), e.name == "beta");
    };
    rt.free_bytes = [m = memory_] { return m->free(); };
    rt.host.launch = [this](const GovernedRequest& r) {
      const std::string name = r.model_path.stem().string();
      if (before_boot_) before_boot_(name);
      LaunchResult result;
      // What does not fit the machine is fitted down by its ladder.
      const auto takes = takes_.count(name) ? takes_.at(name) : footprint(name);
      result.proc = std::make_shared<FakeServer>(memory_, std::min(takes, memory_->free()));
      result.port = r.base_port;
      result.working = {"-c", "4096", "-ngl", "99"};
      result.meta.name = name;
      result.gpu = GpuInfo{"NVIDIA", "Fake RTX", "measured", 24.0, 20.0};
      return result;
    };
    return std::make_shared<ServeBackend>(std::make_shared<Catalogue>(std::move(c)), std::move(o), std::move(rt));
  }

  std::int64_t footprint(const std::string& name) const {
    const auto it = footprints_.find(name);
    return it == footprints_.end() ? kModelBytes : it->second;
  }

  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mu_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  static ModelStatus status(const ServeBackend& b, const std::string& name) {
    for (const auto& m : b.models())
      if (m.name == name) return m;
    ADD_FAILURE() << name << " is not listed";
    return {};
  }
  // An acquire on a thread of its own; `at` is when it returned.
  static std::future<AcquireResult> lease_later(ServeBackend& b, const std::string& name,
                                                std::chrono::steady_clock::time_point* at = nullptr) {
    return std::async(std::launch::async, [&b, name, at] {
      AcquireResult r = lease_on(b, name);
      if (at) *at = std::chrono::steady_clock::now();
      return r;
    });
  }

  TempDir dir_;
  std::shared_ptr<FakeMemory> memory_;
  std::map<std::string, std::int64_t> footprints_;
  std::map<std::string, std::int64_t> takes_;
  std::mutex log_mu_;
  std::vector<std::string> log_;  // the backend's lines  // what a server really takes, when not its footprint
  std::function<void(const std::string& name)> before_boot_;  // on the loading thread, before the server is made
};

TEST_F(Residency, ABusyModelIsSwappedAwayOnlyAfterTheFairnessBoundAndNeverCut) {
  constexpr auto kFairness = 300ms;
  auto b = backend(1, kFairness);
  AcquireResult held = lease_on(*b, "alpha");  // a long request on alpha
  ASSERT_EQ(held.kind, AcquireResult::Kind::Leased);

  // A steady stream of short requests to alpha, beside the long one.
  std::atomic<bool> streaming{true};
  std::atomic<int> streamed{0};
  auto stream = std::async(std::launch::async, [&] {
    std::vector<AcquireResult::Kind> kinds;
    while (streaming) {
      AcquireResult r = lease_on(*b, "alpha");
      kinds.push_back(r.kind);
      ++streamed;
    }
    return kinds;
  });
  ASSERT_TRUE(testing::eventually([&] { return streamed > 10; }));

  const auto asked = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point served_at;
  auto beta = lease_later(*b, "beta", &served_at);
  // After the bound alpha drains: the stream's next request queues for
  // alpha's reload; the long request is still answered by alpha's server.
  ASSERT_TRUE(testing::eventually([&] { return status(*b, "alpha").counted->queue_length == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kFairness);
  EXPECT_EQ(b->loaded(), std::vector<std::string>{"alpha"});
  EXPECT_FALSE(held.lease->lost());
  EXPECT_EQ(beta.wait_for(0s), std::future_status::timeout);

  // Once the long request ends, beta gets the room.
  held.lease->release();
  AcquireResult got = beta.get();
  ASSERT_EQ(got.kind, AcquireResult::Kind::Leased);
  EXPECT_GE(served_at - asked, kFairness);
  EXPECT_LT(served_at - asked, kFairness + kBound / 2);
  EXPECT_EQ(status(*b, "alpha").counted->unloads_room, 1);

  // beta, busy, is held for the bound in turn; then alpha's stream goes on.
  const int before = streamed;
  got.lease->release();
  ASSERT_TRUE(testing::eventually([&] { return streamed > before + 10; }));
  streaming = false;
  for (const auto kind : stream.get()) EXPECT_EQ(kind, AcquireResult::Kind::Leased);
  EXPECT_EQ(b->loads(), 3);  // alpha, beta, alpha again
  EXPECT_GE(memory_->lowest_free(), 0);
}

TEST_F(Residency, TwoHundredRequestsOverThreeModelsOnMemoryForTwoAreAllAnsweredWithoutRunningOutOfMemory) {
  constexpr auto kFairness = 50ms;
  auto b = backend(2, kFairness);
  const std::vector<std::string> names = {"alpha", "beta", "gamma"};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::vector<AcquireResult::Kind>>> clients;
  for (int c = 0; c < 8; ++c)
    clients.push_back(std::async(std::launch::async, [&, c] {
      std::vector<AcquireResult::Kind> kinds;
      // Three streams: alpha's and beta's of three clients, gamma's of two.
      const std::string& name = names[c % 3];
      for (int i = 0; i < 25; ++i) {
        AcquireResult r = lease_on(*b, name);
        kinds.push_back(r.kind);
        std::this_thread::sleep_for(2ms);  // the request's work on its server
      }
      return kinds;
    }));
  int answered = 0;
  for (auto& c : clients)
    for (const auto kind : c.get()) answered += kind == AcquireResult::Kind::Leased;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answered, 200);
  EXPECT_GE(memory_->lowest_free(), 0);
  // Every model loaded at least once. A stream's model is busy until its
  // stream ends, so beyond the first three loads one comes at most every
  // fairness bound, and one more as each stream ends and its model goes idle.
  std::int64_t drained = 0;
  for (const auto& n : names) drained += status(*b, n).counted->unloads_room;
  EXPECT_GE(b->loads(), 3);
  EXPECT_EQ(b->loads(), drained + static_cast<std::int64_t>(b->loaded().size()));
  EXPECT_LE(b->loads(), 3 + 3 + elapsed / kFairness) << "over " << std::chrono::duration<double>(elapsed).count() << " s";
}

TEST_F(Residency, UnloadAnswersByWhatTheModelIsDoingAndABusyOneDrains) {
  auto b = backend(3, 10s);
  ASSERT_EQ(lease_on(*b, "alpha").kind, AcquireResult::Kind::Leased);
  AcquireResult held = lease_on(*b, "beta");
  ASSERT_EQ(held.kind, AcquireResult::Kind::Leased);

  const struct {
    std::string name;
    UnloadResult result;
  } cases[] = {
      {"alpha", UnloadResult::Unloaded},   // idle
      {"alpha", UnloadResult::NotLoaded},  // no more
      {"gamma", UnloadResult::NotLoaded},  // never loaded
      {"nosuch", UnloadResult::NotLoaded},
      {"beta", UnloadResult::Draining},    // a request in flight
      {"beta", UnloadResult::Draining},    // still
  };
  for (const auto& c : cases) EXPECT_EQ(b->unload(c.name), c.result) << c.name;
  EXPECT_EQ(b->loaded(), std::vector<std::string>{"beta"});

  // A draining model takes no new request: it waits for beta's reload, and
  // the request in flight goes on.
  auto next = lease_later(*b, "beta");
  ASSERT_TRUE(testing::eventually([&] { return status(*b, "beta").counted->queue_length == 1; }));
  EXPECT_FALSE(held.lease->lost());
  EXPECT_EQ(b->loads(), 2);
  held.lease->release();
  EXPECT_EQ(next.get().kind, AcquireResult::Kind::Leased);
  EXPECT_EQ(b->loads(), 3);
  EXPECT_EQ(status(*b, "beta").counted->unloads_user, 1);
  EXPECT_EQ(status(*b, "alpha").counted->unloads_user, 1);
}

TEST_F(Residency, AModelThatNeedsTheWholeMachineLoadsAlone) {
  constexpr auto kFairness = 200ms;
  footprints_["gamma"] = 5 * kModelBytes;  // more than the machine has
  takes_["gamma"] = kModelBytes;
  auto b = backend(3, kFairness);
  ASSERT_EQ(lease_on(*b, "alpha").kind, AcquireResult::Kind::Leased);
  AcquireResult held = lease_on(*b, "beta");
  ASSERT_EQ(held.kind, AcquireResult::Kind::Leased);

  // gamma: alpha, idle, goes at once; beta, busy, drains after the bound.
  auto gamma = lease_later(*b, "gamma");
  ASSERT_TRUE(testing::eventually([&] { return b->loaded() == std::vector<std::string>{"beta"}; }));
  EXPECT_EQ(gamma.wait_for(0s), std::future_status::timeout);
  // Once beta drains, a new request for it queues for its reload.
  ASSERT_TRUE(testing::eventually([&] { return logged("beta takes no new requests"); }));
  EXPECT_EQ(status(*b, "beta").counted->unloads_room, 0);
  auto beta_again = lease_later(*b, "beta");
  ASSERT_TRUE(testing::eventually([&] { return status(*b, "beta").counted->queue_length == 1; }));
  EXPECT_FALSE(held.lease->lost());
  EXPECT_EQ(gamma.wait_for(0s), std::future_status::timeout);
  held.lease->release();
  AcquireResult got = gamma.get();
  ASSERT_EQ(got.kind, AcquireResult::Kind::Leased);
  EXPECT_EQ(b->loaded(), std::vector<std::string>{"gamma"});
  EXPECT_EQ(status(*b, "beta").counted->unloads_room, 1);
  got.lease->release();
  // Its ladder fitted it into a share of the machine, but nothing loads
  // beside it: beta, which the free memory would take, unloads it first.
  EXPECT_GE(memory_->free(), kModelBytes + kReserve);
  EXPECT_EQ(beta_again.get().kind, AcquireResult::Kind::Leased);
  EXPECT_EQ(b->loaded(), std::vector<std::string>{"beta"});
  EXPECT_EQ(status(*b, "gamma").counted->unloads_room, 1);

  EXPECT_GE(memory_->lowest_free(), 0);
}

TEST_F(Residency, ModelsCarryTheirFootprintIdleTimeAndCountsAndTheMetricsShowThem) {
  std::ofstream(dir_.path() / "models.toml") << "[models.\"alpha\"]\nttl = 1\n";
  auto b = backend(3, 10s, [](ServeOptions& o) { o.default_ttl = 0ms; });
  EXPECT_EQ(lease_on(*b, "alpha").kind, AcquireResult::Kind::Leased);
  AcquireResult held = lease_on(*b, "beta");
  ASSERT_EQ(held.kind, AcquireResult::Kind::Leased);

  const ModelStatus beta = status(*b, "beta");
  EXPECT_EQ(beta.footprint_bytes, kModelBytes);
  EXPECT_TRUE(beta.footprint_measured);
  EXPECT_FALSE(beta.idle);  // a request in flight
  const ModelStatus gamma = status(*b, "gamma");
  EXPECT_EQ(gamma.footprint_bytes, kModelBytes);  // known before it is loaded
  EXPECT_FALSE(gamma.footprint_measured);
  EXPECT_FALSE(gamma.idle);
  ASSERT_TRUE(status(*b, "alpha").idle);

  // alpha goes after its time to live, beta when the user asks.
  ASSERT_TRUE(testing::eventually([&] { return b->loaded() == std::vector<std::string>{"beta"}; }, kBound));
  held.lease->release();
  ASSERT_EQ(b->unload("beta"), UnloadResult::Unloaded);

  const std::string text = DoorMetrics().text(b->models());
  for (const char* line : {
           "kelmarin_loads_total{model=\"alpha\"} 1\n",
           "kelmarin_loads_total{model=\"beta\"} 1\n",
           "kelmarin_loads_total{model=\"gamma\"} 0\n",
           "kelmarin_unloads_total{model=\"alpha\",cause=\"idle\"} 1\n",
           "kelmarin_unloads_total{model=\"alpha\",cause=\"user\"} 0\n",
           "kelmarin_unloads_total{model=\"beta\",cause=\"idle\"} 0\n",
           "kelmarin_unloads_total{model=\"beta\",cause=\"user\"} 1\n",
           "kelmarin_unloads_total{model=\"beta\",cause=\"room\"} 0\n",
           "kelmarin_request_wait_seconds_count{model=\"alpha\"} 1\n",
           "kelmarin_request_wait_seconds_count{model=\"gamma\"} 0\n",
           "kelmarin_queue_length{model=\"beta\"} 0\n",
           "# TYPE kelmarin_load_seconds_total counter\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find("kelmarin_load_seconds_total{model=\"alpha\"} "), std::string::npos);
  EXPECT_NE(text.find("kelmarin_boots_total{model=\"alpha\"}"), std::string::npos);  // the old series stay
}

TEST_F(Residency, TheWatchdogsFloorCountsEveryLoadedModel) {
  auto vram = std::make_shared<SetVram>();
  std::mutex mu;
  std::vector<std::string> relaunched;
  auto b = backend(3, 10s, [&](ServeOptions& o) {
    o.load_settle = 0ms;  // a load counts back until it ends, and no longer
    o.serving.watch = true;
    WatchdogOptions& w = o.serving.watchdog;
    w.interval = Seconds(0.01);
    w.runtime.vram_probe = vram;
    w.runtime.health_probe = [](PortFn) -> std::unique_ptr<Probe> {
      struct Healthy final : Probe {
        std::string name() const override { return "health"; }
        Measurement read() override { return Measurement("health", 1.0, "bool", "measured"); }
      };
      return std::make_unique<Healthy>();
    };
    w.runtime.free_mib = [] { return std::int64_t{-1}; };
    w.runtime.db = dir_.path() / "configs.db";
    w.runtime.relaunch = [&, m = memory_](const fs::path&, const fs::path& model, const FlagList& flags,
                                          const ModelMeta&, int port) {
      {
        std::lock_guard<std::mutex> lock(mu);
        relaunched.push_back(model.stem().string());
      }
      RecoveryResult r;
      r.proc = std::make_shared<FakeServer>(m, 0);
      r.flags = flags;
      r.port = port;
      return r;
    };
  });
  const auto restarted = [&](const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    return std::count(relaunched.begin(), relaunched.end(), name);
  };
  ASSERT_EQ(lease_on(*b, "alpha").kind, AcquireResult::Kind::Leased);

  // While beta loads, the free VRAM falls far under the floor by what beta
  // was admitted with: alpha's watchdog takes it for what it is.
  std::mutex boot_mu;
  std::condition_variable boot_cv;
  bool booting = false, may_boot = false;
  before_boot_ = [&](const std::string& name) {
    if (name != "beta") return;
    std::unique_lock<std::mutex> lock(boot_mu);
    booting = true;
    boot_cv.notify_all();
    boot_cv.wait(lock, [&] { return may_boot; });
  };
  auto beta = lease_later(*b, "beta");
  {
    std::unique_lock<std::mutex> lock(boot_mu);
    ASSERT_TRUE(boot_cv.wait_for(lock, kBound, [&] { return booting; }));
  }
  vram->mib = 900 - static_cast<double>(kModelBytes >> 20);  // beta's GiB gone: 900 MiB left beside it
  const int reads = vram->reads;
  ASSERT_TRUE(testing::eventually([&] { return vram->reads >= reads + 5; }));
  EXPECT_EQ(restarted("alpha"), 0);
  vram->mib = 900;  // beta booted and took its footprint
  {
    std::lock_guard<std::mutex> lock(boot_mu);
    may_boot = true;
  }
  boot_cv.notify_all();
  ASSERT_EQ(beta.get().kind, AcquireResult::Kind::Leased);
  const int settled = vram->reads;
  ASSERT_TRUE(testing::eventually([&] { return vram->reads >= settled + 5; }));
  EXPECT_EQ(restarted("alpha"), 0);
  EXPECT_EQ(restarted("beta"), 0);

  // A real fall under the one floor still restarts.
  vram->mib = static_cast<double>(serve_floor_mib(kReserve)) - 100;
  EXPECT_TRUE(testing::eventually([&] { return restarted("alpha") >= 1 && restarted("beta") >= 1; }));
  b->stop_all();
}

}  // namespace
}  // namespace kelmarin
