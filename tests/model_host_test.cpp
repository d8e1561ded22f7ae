// The model host end to end against the stand-in llama-server and nvidia-smi:
// what its observer hears, the state any thread reads through a boot, a
// watchdog restart, a death nobody watches, a stop and a cancel, and several
// hosts in one process. The process table is checked, not only the handles.
#include "model_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "door_metrics.h"
#include "host_backend.h"
#include "llama_server.h"
#include "store.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "util/prometheus.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeGpuTools;
using testing::ScopedEnv;
using testing::TempDir;

// Generous bounds for things that must happen, not speeds.
constexpr auto kBound = 120s;

const char* const kKnobs[] = {"FAKE_GPU_FREE_MIB",        "FAKE_LLAMA_LOAD_SECONDS", "FAKE_LLAMA_DIE_AFTER",
                              "FAKE_LLAMA_NEVER_HEALTHY", "FAKE_LLAMA_GENERATE_FAILS",
                              "FAKE_LLAMA_REFUSE_START"};

// Every call the host makes on its observer, as one line each, in order.
class Recorder final : public HostObserver {
 public:
  void phase(std::string_view phase) override { add("phase " + std::string(phase)); }
  void attempt(const ServerTrailEntry& entry) override { add("attempt " + entry.result); }
  // Only the presence of a process is recorded, which is enough to tell a boot from a launch that
  // ended without a server.
  void launched(const LaunchResult& result) override { add(result.proc ? "launched booted" : "launched none"); }
  void event(const std::string& kind, const std::string&) override { add("event " + kind); }
  void state(const HostState& s) override {
    // The port is added only when the state has one, giving "state loading" but "state ready 8080"
    // for a server on port 8080.
    add("state " + std::string(state_name(s.state)) + (s.port ? " " + std::to_string(*s.port) : ""));
  }

  // Returns a copy made under the lock, so a test can walk through it while the host's threads go
  // on adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The calls that begin with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const {
    // calls() takes the lock itself and releases it before the filtering. Holding mu_ here as well
    // would deadlock, since the mutex is not recursive.
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  // Waits until `count` calls begin with `prefix`.
  bool wait_for(const std::string& prefix, std::size_t count = 1) {
    // Counts from the start of the record, so calls made before the wait began count too and none
    // can be missed. It returns false once kBound has passed.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      std::size_t n = 0;
      for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
      return n >= count;
    });
  }

 private:
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(line));
    }
    // Notifying after the lock is released lets a woken waiter take it without blocking on this
    // thread.
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class ModelHostEndToEnd : public ::testing::Test {
 protected:
  ModelHostEndToEnd() : gpu_(fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"}) {}

  // The knobs are cleared before the GPU tool's own variables are set, so that the tool's values
  // have the last word. TMPDIR is pointed at its folder only once that folder exists.
  void SetUp() override {
    server_ = fs::path(KELMARIN_STANDIN_DIR) / "llama-server";
    ASSERT_TRUE(fs::exists(server_));
    for (const char* knob : kKnobs) env_.set(knob, std::nullopt);
    for (const auto& [name, value] : gpu_.env()) env_.set(name, value);
    fs::create_directory(dir_.path() / "tmp");
    env_.set("TMPDIR", (dir_.path() / "tmp").string());
    env_.set("XDG_STATE_HOME", (dir_.path() / "state").string());
    gpu_.set_state(
        Json{{"name", "Fake RTX"}, {"total_mib", 24576}, {"free_mib", 20000}, {"driver_version", "550.54"}});
  }

  // A model of its own (its path marks its servers in the process table).
  fs::path model(const std::string& name) const {
    // A second call with the same name returns the file already written, so a test can ask for its
    // model again at no cost.
    const fs::path path = dir_.path() / (name + ".gguf");
    if (!fs::exists(path)) testing::GgufWriter::llama("Host Test " + name, 32, 8, 32768).write(path, 1'000'000'000);
    return path;
  }

  // The watchdog's interval and the stop graces are short, to keep restarts and stops quick.
  // Launch and watchdog share one database, and each request looks for its own block of free
  // ports.
  HostRequest request(const fs::path& model_path, bool watch = true) const {
    HostRequest r;
    r.launch.server_bin = server_;
    r.launch.model_path = model_path;
    r.launch.want_ctx = 4096;
    r.launch.base_port = testing::free_port_block(12);
    r.launch.db = dir_.path() / "configs.db";
    r.serving.watch = watch;
    r.serving.watchdog.interval = Seconds(0.2);
    r.serving.watchdog.runtime.db = r.launch.db;
    r.serving.watchdog.restart_stop_grace = 500ms;
    r.serving.stop_grace = 2s;
    return r;
  }

  // Polls, because a process that was told to end may stay in the process table for a moment. The
  // model's path on the command line tells this test's servers from others.
  static bool none_runs(const fs::path& model_path) {
    return testing::eventually([&] { return testing::pids_with_arg(model_path.string()).empty(); });
  }

  TempDir dir_;
  FakeGpuTools gpu_;
  // Declared after dir_ and gpu_, so it is destroyed before them: the environment is put back
  // while the folder and the tools it points to still exist.
  ScopedEnv env_;
  fs::path server_;
};

TEST_F(ModelHostEndToEnd, ABootIsToldInOrderAndAStopEndsItsServer) {
  const fs::path m = model("boot");
  const auto seen = std::make_shared<Recorder>();
  ModelHost host(request(m), seen);
  // A host counts as loading from its construction, before launch() is called, and has no result
  // until then.
  EXPECT_EQ(host.state().state, ModelState::Loading);
  EXPECT_EQ(host.result(), nullptr);

  const LaunchResult& r = host.launch();
  ASSERT_TRUE(r.proc);
  ASSERT_TRUE(r.port);
  const HostState s = host.state();
  EXPECT_EQ(s.state, ModelState::Ready);
  EXPECT_EQ(s.port, r.port);
  EXPECT_EQ(host.port(), *r.port);
  // The addresses are compared: launch() returns a reference to the result the host itself keeps,
  // so r stays usable as long as the host lives.
  EXPECT_EQ(host.result(), &r);
  EXPECT_TRUE(healthy(*r.port));
  EXPECT_EQ(testing::pids_with_arg(m.string()), std::vector<int>{r.proc->pid()});

  // The order is part of the contract: the observer gets the launch result before it hears that
  // the model is ready.
  const std::vector<std::string> expected = {"state loading",
                                             "phase starting",
                                             "phase loading",
                                             "phase checking generation",
                                             "attempt BOOTED",
                                             "launched booted",
                                             "state ready " + std::to_string(*r.port)};
  std::vector<std::string> calls = seen->calls();
  std::erase_if(calls, [](const std::string& c) { return c.rfind("event ", 0) == 0; });  // the watchdog's own
  EXPECT_EQ(calls, expected);
  // A host launches once; a second call throws, even though the first one succeeded.
  EXPECT_THROW(host.launch(), std::logic_error);

  EXPECT_TRUE(host.stop());
  EXPECT_EQ(host.state().state, ModelState::Stopped);
  EXPECT_EQ(seen->calls().back(), "state stopped");
  EXPECT_TRUE(none_runs(m));
  // The handle must know the exit too, not only the process table.
  EXPECT_EQ(r.proc->poll().has_value(), true);
}

TEST_F(ModelHostEndToEnd, AKilledServerIsRestartingThenReadyAgainUnderTheWatchdog) {
  const fs::path m = model("restart");
  const auto seen = std::make_shared<Recorder>();
  ModelHost host(request(m), seen);
  const LaunchResult& r = host.launch();
  ASSERT_TRUE(r.proc);
  // The first info event shows that the watchdog is at work. Killing the server earlier would not
  // reliably test a restart.
  ASSERT_TRUE(seen->wait_for("event info")) << "watching";

  r.proc->kill();
  // The four states are loading, ready, restarting and ready again.
  ASSERT_TRUE(seen->wait_for("state ", 4)) << ::testing::PrintToString(seen->calls());
  const std::vector<std::string> states = seen->calls("state ");
  ASSERT_EQ(states.size(), 4u) << ::testing::PrintToString(states);
  EXPECT_EQ(states[0], "state loading");
  // The first ready is compared with the launch's port and the second with the host's current one,
  // since the restarted server need not get the same port.
  EXPECT_EQ(states[1], "state ready " + std::to_string(*r.port));
  EXPECT_EQ(states[2], "state restarting");
  EXPECT_EQ(states[3], "state ready " + std::to_string(host.port()));
  // Restarting comes with the critical event, ready again after the
  // recovered one.
  const auto calls = seen->calls();
  // Gives the index of the last call equal to c. The base of a reverse iterator points one past
  // its element, so a match at index 5 has its base at 6, and taking off 1 gives 5 again. Without
  // a match the result is -1. Searching from the end matters when both ready lines name the same
  // port.
  const auto last = [&](const std::string& c) {
    return std::find(calls.rbegin(), calls.rend(), c).base() - calls.begin() - 1;
  };
  EXPECT_EQ(last("state restarting"), last("event critical") - 1) << ::testing::PrintToString(calls);
  EXPECT_EQ(last(states[3]), last("event recovered") + 1) << ::testing::PrintToString(calls);

  EXPECT_EQ(host.state().state, ModelState::Ready);
  // The launch result still holds the first process, while the host has moved on to the new one.
  EXPECT_NE(host.proc(), r.proc);
  EXPECT_TRUE(healthy(host.port()));
  EXPECT_EQ(testing::pids_with_arg(m.string()), std::vector<int>{host.proc()->pid()});

  host.stop();
  EXPECT_TRUE(none_runs(m));
}

TEST_F(ModelHostEndToEnd, TheDoorShowsTheWatchdogsLatestFreeVramSample) {
  const fs::path m = model("vram");
  // Declared before the host, so the backend outlives it and its observer can still be called
  // while the host shuts down.
  HostBackend backend("vram", "key");
  ModelHost host(request(m), backend.observer());
  ASSERT_TRUE(host.launch().proc);
  const auto shown = [&backend] { return DoorMetrics().text(backend.models()); };
  // The tool reports MiB and the metric is in bytes: 12345 becomes 12,944,670,720.
  const auto line = [](double mib) {
    return "kelmarin_free_vram_bytes{model=\"vram\"} " + prometheus_number(mib * 1024 * 1024) + "\n";
  };
  // The GPU's memory changes after the launch read it: a later cycle's
  // sample replaces the launch's reading.
  gpu_.set_state(
      Json{{"name", "Fake RTX"}, {"total_mib", 24576}, {"free_mib", 12345}, {"driver_version", "550.54"}});
  EXPECT_TRUE(testing::eventually([&] { return shown().find(line(12345)) != std::string::npos; }, kBound))
      << shown();
  // A second change shows that sampling goes on, and that the first new value was not a single
  // late update.
  gpu_.set_state(
      Json{{"name", "Fake RTX"}, {"total_mib", 24576}, {"free_mib", 11111}, {"driver_version", "550.54"}});
  EXPECT_TRUE(testing::eventually([&] { return shown().find(line(11111)) != std::string::npos; }, kBound))
      << shown();
  host.stop();
  EXPECT_TRUE(none_runs(m));
}

TEST_F(ModelHostEndToEnd, AServerThatDiesUnwatchedLeavesTheHostStopped) {
  const fs::path m = model("unwatched");
  const auto seen = std::make_shared<Recorder>();
  ModelHost host(request(m, /*watch=*/false), seen);
  const LaunchResult& r = host.launch();
  ASSERT_TRUE(r.proc);
  EXPECT_FALSE(host.watched());
  EXPECT_EQ(host.state().state, ModelState::Ready);

  r.proc->kill();
  // Waits until the exit can be seen, since kill() does not promise that the process is already
  // gone when it returns.
  ASSERT_TRUE(testing::eventually([&] { return r.proc->poll().has_value(); }));
  EXPECT_EQ(host.state().state, ModelState::Stopped) << "read as it is, before anyone was told";
  EXPECT_FALSE(host.state().port);
  EXPECT_FALSE(host.running());

  // Nothing ever sets this event, so wait() can return only because the server ended. The
  // observer's last call is checked after that.
  InterruptEvent never;
  EXPECT_EQ(host.wait(never), ServedModel::End::ServerEnded);
  EXPECT_EQ(seen->calls().back(), "state stopped");
  EXPECT_TRUE(none_runs(m));
}

TEST_F(ModelHostEndToEnd, TwoHostsServeAtOnceAndStopApart) {
  const fs::path a = model("first");
  const fs::path b = model("second");
  ModelHost one(request(a));
  ModelHost two(request(b));
  // One launch runs on its own thread while the other runs here, so the two boots can overlap. An
  // exception from the second would surface at get().
  auto booted = std::async(std::launch::async, [&] { return two.launch().port; });
  const auto port_one = one.launch().port;
  const auto port_two = booted.get();
  ASSERT_TRUE(port_one);
  ASSERT_TRUE(port_two);
  EXPECT_NE(*port_one, *port_two);
  EXPECT_EQ(one.state().state, ModelState::Ready);
  EXPECT_EQ(two.state().state, ModelState::Ready);
  EXPECT_EQ(testing::pids_with_arg(a.string()).size(), 1u);
  EXPECT_EQ(testing::pids_with_arg(b.string()).size(), 1u);

  one.stop();
  EXPECT_TRUE(none_runs(a));
  EXPECT_EQ(one.state().state, ModelState::Stopped);
  // Stopping one host must leave the other's state, process and port as they were.
  EXPECT_EQ(two.state().state, ModelState::Ready);
  EXPECT_TRUE(healthy(*port_two)) << "the other model serves on";
  two.stop();
  EXPECT_TRUE(none_runs(b));
}

// A stop or a cancel from another thread while the server loads: the launch
// throws LaunchStopped, its server is gone, nothing was remembered.
TEST_F(ModelHostEndToEnd, AStopOrCancelWhileTheServerLoadsEndsTheLaunch) {
  for (const bool use_stop : {false, true}) {
    SCOPED_TRACE(use_stop ? "stop" : "cancel");
    // Loading takes far longer than the steps below, so the stop or cancel arrives while the
    // server is still loading.
    env_.set("FAKE_LLAMA_LOAD_SECONDS", "60");
    const fs::path m = model(use_stop ? "stopped" : "cancelled");
    const auto seen = std::make_shared<Recorder>();
    const HostRequest req = request(m);
    ModelHost host(req, seen);
    // The future is declared after the host, so it is destroyed first, and its destructor waits
    // for the thread. The launch therefore cannot go on using a host that is gone, even when an
    // assertion ends the test early.
    auto launching = std::async(std::launch::async, [&] { host.launch(); });
    // From this phase on the server process exists, so the check below finds exactly one to be
    // ended.
    ASSERT_TRUE(seen->wait_for("phase loading"));
    ASSERT_EQ(testing::pids_with_arg(m.string()).size(), 1u);
    if (use_stop) {
      host.stop();
    } else {
      host.cancel();
    }
    // get() rethrows on this thread what launch() threw on the other.
    EXPECT_THROW(launching.get(), LaunchStopped);
    EXPECT_EQ(host.state().state, ModelState::Stopped);
    EXPECT_EQ(seen->calls().back(), "state stopped");
    EXPECT_TRUE(none_runs(m));
    // Both rounds use the same database, so the second check also covers the first round.
    EXPECT_TRUE(ConfigStore::open_read_only(req.launch.db).list_configs().empty()) << "nothing remembered";
  }
}

}  // namespace
}  // namespace kelmarin
