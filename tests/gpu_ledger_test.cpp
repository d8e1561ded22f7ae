// The one simulated GPU that the stand-in servers share: the ledger's
// arithmetic and its locking, then the stand-in llama-server and nvidia-smi
// counting against one card as separate processes.
#include "support/gpu_ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "util/http_client.h"
#include "util/process.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GpuLedger;
using testing::TempDir;

const fs::path kServer = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
const fs::path kGpuTool = fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool";

// Live processes to stand for servers: `sleep` children, killed at the end.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (int pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int operator[](std::size_t i) const { return pids_.at(i); }

 private:
  std::vector<int> pids_;
};

TEST(GpuLedger, CountsOnlyTheLiveServersAndEndedOnesFreeTheirMemoryUnreaped) {
  const TempDir dir;
  const GpuLedger ledger(dir.path() / "ledger");
  const Sleepers s(3);

  EXPECT_EQ(ledger.take(s[0], 600, 1000), std::nullopt);
  EXPECT_EQ(ledger.take(s[1], 500, 1000), 400.0) << "the free MiB of a take that does not fit";
  EXPECT_EQ(ledger.take(s[1], 400, 1000), std::nullopt) << "exactly the rest fits";
  EXPECT_EQ(ledger.used_mib(), 1000.0);
  EXPECT_EQ(ledger.used_mib(s[0]), 400.0);
  EXPECT_EQ(ledger.take(s[0], 700, 1000), 600.0) << "a server's own entry is not counted against it";

  // Killed, not reaped: its file stays, its memory is free.
  ::kill(s[0], SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return !testing::process_runs(s[0]); }));
  EXPECT_TRUE(fs::exists(ledger.dir() / (std::to_string(s[0]) + ".mib")));
  EXPECT_EQ(ledger.used_mib(), 400.0);
  EXPECT_EQ(ledger.take(s[2], 600, 1000), std::nullopt);
  EXPECT_FALSE(fs::exists(ledger.dir() / (std::to_string(s[0]) + ".mib"))) << "a take prunes dead entries";

  ledger.release(s[1]);
  EXPECT_EQ(ledger.used_mib(), 600.0);
  ledger.release(s[1]);  // twice: nothing
  EXPECT_EQ(ledger.used_mib(), 600.0);
}

TEST(GpuLedger, OfManyLoadsAtOnceForTheLastMemoryExactlyOneTakesIt) {
  const TempDir dir;
  const Sleepers s(6);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const GpuLedger ledger(dir.path() / ("ledger-" + std::to_string(round)));
    std::latch start(6);
    std::atomic<int> took{0};
    std::vector<std::thread> loads;
    for (std::size_t i = 0; i < 6; ++i) {
      loads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (!GpuLedger(ledger.dir()).take(s[i], 600, 1000)) ++took;
      });
    }
    for (auto& t : loads) t.join();
    EXPECT_EQ(took, 1);
    EXPECT_EQ(ledger.used_mib(), 600.0);
  }
}

TEST(GpuLedger, SharedStateNamesItsLedgerBesideTheStateFile) {
  struct Case {
    Json state;
    std::optional<fs::path> ledger;
    double capacity;
  };
  const TempDir dir;
  const fs::path file = dir.path() / "state.json";
  const std::vector<Case> cases = {
      {{{"total_mib", 8192}, {"shared", "ledger"}}, dir.path() / "ledger", 8192},
      {{{"total_mib", 8192}, {"free_mib", 7000}, {"shared", "ledger"}}, dir.path() / "ledger", 7000},
      {{{"total_mib", 8192}, {"shared", (dir.path() / "elsewhere").string()}}, dir.path() / "elsewhere", 8192},
      {{{"total_mib", 8192}, {"free_mib", 7000}}, std::nullopt, 7000},
      {{{"gpus", Json::array()}, {"shared", "ledger"}}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.dump());
    const auto ledger = testing::shared_ledger(c.state, file);
    ASSERT_EQ(ledger.has_value(), c.ledger.has_value());
    if (ledger) {
      EXPECT_EQ(ledger->dir(), *c.ledger);
    }
    EXPECT_EQ(testing::shared_capacity_mib(c.state), c.capacity);
  }
}

// The stand-in llama-server and nvidia-smi as separate processes on one
// shared card of 2000 MiB; each server of the 600 MB model below needs
// 572 (weights) + 64 (KV cache: 8 layers, 2048 positions) + 256 = 892 MiB.
class SharedGpuStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_.set_state({{"name", "Example GPU"}, {"total_mib", 2000}, {"driver_version", "550.54"}, {"shared", "ledger"}});
    testing::GgufWriter::llama("Shared", 8, 8, 4096).write(model_, 600'000'000);
    for (const auto& [name, value] : gpu_.env())
      if (name != "PATH") env_.set(name, value);
    env_.set("FAKE_GPU_FREE_MIB", std::nullopt).set("FAKE_LLAMA_LOAD_SECONDS", "0.05");
    port_ = testing::free_port_block(4);
  }
  void TearDown() override {
    for (auto& p : servers_) p->kill();
  }

  ProcessPtr start(int n) {
    servers_.push_back(Process::start({kServer.string(), "-m", model_.string(), "--port", std::to_string(port_ + n),
                                       "-c", "2048"},
                                      dir_.path() / ("server-" + std::to_string(n) + ".log")));
    return servers_.back();
  }
  bool healthy(int n) const {
    return http_get("http://127.0.0.1:" + std::to_string(port_ + n) + "/health", 2s).status == 200;
  }
  std::string log_of(int n) const {
    std::ifstream in(dir_.path() / ("server-" + std::to_string(n) + ".log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string free_by_nvidia_smi() const {
    const auto r = testing::run_with_env({(gpu_.dir() / "nvidia-smi").string(), "--query-gpu=memory.free",
                                          "--format=csv,noheader,nounits"},
                                         gpu_.env());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
  testing::FakeGpuTools gpu_{kGpuTool, {"nvidia-smi"}};
  testing::ScopedEnv env_;
  fs::path model_ = dir_.path() / "shared.gguf";
  int port_ = 0;
  std::vector<ProcessPtr> servers_;
};

TEST_F(SharedGpuStandIns, ServersCountAgainstOneCardUntilTheyEndHoweverTheyEnd) {
  EXPECT_EQ(free_by_nvidia_smi(), "2000\n");
  const auto first = start(0);
  ASSERT_TRUE(testing::eventually([&] { return healthy(0); })) << log_of(0);
  EXPECT_EQ(free_by_nvidia_smi(), "1107\n");
  const auto second = start(1);
  ASSERT_TRUE(testing::eventually([&] { return healthy(1); })) << log_of(1);
  EXPECT_EQ(free_by_nvidia_smi(), "215\n");

  // A third does not fit beside two.
  const auto third = start(2);
  EXPECT_EQ(third->wait(20s), 1);
  EXPECT_NE(log_of(2).find("cudaMalloc failed: out of memory"), std::string::npos) << log_of(2);
  EXPECT_EQ(free_by_nvidia_smi(), "215\n");

  // One killed outright frees its memory; one stopped removes its record.
  first->kill();
  EXPECT_TRUE(testing::eventually([&] { return free_by_nvidia_smi() == "1107\n"; }));
  second->terminate();
  EXPECT_EQ(second->wait(20s), 0);
  EXPECT_EQ(free_by_nvidia_smi(), "2000\n");
  EXPECT_FALSE(fs::exists(gpu_.dir() / "ledger" / (std::to_string(second->pid()) + ".mib")));

  const auto again = start(3);
  EXPECT_TRUE(testing::eventually([&] { return healthy(3); })) << log_of(3);
}

}  // namespace
}  // namespace kelmarin
