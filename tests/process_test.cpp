// The process layer with real short-lived children.
#include "util/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "util/host.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A generous bound that only a wait which missed the child's exit can exceed.
constexpr auto kPrompt = 5s;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process state letter from /proc, or nothing when the pid is gone.
std::optional<char> proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = make_temp_file("process-test-", ".log"); }
  void TearDown() override { fs::remove(log_); }

  ProcessPtr sh(const std::string& script) { return Process::start({"/bin/sh", "-c", script}, log_); }

  fs::path log_;
};

TEST_F(ProcessTest, ExitCodesAndSignals) {
  auto exits = sh("exit 3");
  EXPECT_EQ(exits->wait(), 3);
  EXPECT_EQ(exits->exit_code(), 3);

  struct Case {
    void (Process::*stop)();
    int code;
  };
  for (const Case c : {Case{&Process::terminate, -SIGTERM}, Case{&Process::kill, -SIGKILL}}) {
    auto p = sh("exec sleep 30");
    EXPECT_FALSE(p->poll().has_value());
    ((*p).*c.stop)();
    EXPECT_EQ(p->wait(kPrompt), c.code);
    // Ended: asking again does nothing and changes nothing.
    p->terminate();
    p->kill();
    EXPECT_EQ(p->poll(), c.code);
  }
}

// What a later run uses to tell a dead owner's leftovers from a live one's.
TEST_F(ProcessTest, AliveUntilReaped) {
  EXPECT_TRUE(process_alive(current_process_id()));
  auto p = sh("exec sleep 30");
  EXPECT_TRUE(process_alive(p->pid()));
  p->kill();
  ASSERT_EQ(p->wait(kPrompt), -SIGKILL);
  EXPECT_FALSE(process_alive(p->pid()));
  // Not ids of any process, though kill() would take them for groups.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
}

TEST_F(ProcessTest, WaitReturnsWhenTheChildEndsOrTheTimeOutPasses) {
  auto p = sh("sleep 0.2; exit 7");
  EXPECT_FALSE(p->wait(20ms).has_value());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->wait(60s), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
}

TEST_F(ProcessTest, ThreadedWaitersAllSeeTheExit) {
  auto p = sh("sleep 0.2; exit 5");
  std::optional<int> a, b;
  std::thread t1([&] { a = p->wait(30s); });
  std::thread t2([&] { b = p->wait(30s); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 5);
}

TEST_F(ProcessTest, OutputAndErrorsAreAppendedToOneFile) {
  std::ofstream(log_) << "before\n";
  EXPECT_EQ(sh("echo out; echo err >&2; echo out2")->wait(kPrompt), 0);
  EXPECT_EQ(slurp(log_), "before\nout\nerr\nout2\n");
}

TEST_F(ProcessTest, StartFailureNamesTheProgramAndTheReason) {
  const fs::path not_exec = fs::path(log_).replace_extension(".txt");
  std::ofstream(not_exec) << "data";
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/llama-server", "cannot start /nonexistent/llama-server: No such file or directory"},
      {not_exec.string(), "cannot start " + not_exec.string() + ": Permission denied"},
  };
  for (const auto& [program, message] : cases) {
    try {
      Process::start({program}, log_);
      ADD_FAILURE() << program << " started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  fs::remove(not_exec);
}

TEST_F(ProcessTest, DroppedHandlesLeaveNoZombies) {
  int killed_pid = 0, running_pid = 0;
  {
    auto killed = sh("exec sleep 30");
    killed_pid = killed->pid();
    killed->kill();  // dropped without waiting
    auto running = sh("sleep 0.1");
    running_pid = running->pid();  // dropped while it still runs
  }
  // Later starts reap what was dropped; the children end on their own time.
  for (int i = 0; i < 100 && (proc_state(killed_pid) || proc_state(running_pid)); ++i) {
    std::this_thread::sleep_for(20ms);
    sh("exit 0")->wait(kPrompt);
  }
  EXPECT_EQ(proc_state(killed_pid), std::nullopt);
  EXPECT_EQ(proc_state(running_pid), std::nullopt);
}

TEST(ProcessRunCapture, CapturesStreamsAndKillsAHungChildWithItsGroup) {
  const RunResult ok = run_capture({"/bin/sh", "-c", "echo hi; echo oops >&2; exit 4"}, 10s);
  EXPECT_TRUE(ok.started);
  EXPECT_FALSE(ok.timed_out);
  EXPECT_EQ(ok.exit_code, 4);
  EXPECT_EQ(ok.out, "hi\n");
  EXPECT_EQ(ok.err, "oops\n");

  const auto t0 = std::chrono::steady_clock::now();
  const RunResult hung = run_capture({"/bin/sh", "-c", "sleep 30 & sleep 30; wait"}, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);  // the grandchild held no pipe open
  EXPECT_TRUE(hung.started);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.exit_code, -SIGKILL);

  const RunResult missing = run_capture({"/nonexistent/tool"}, 1s);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.error.empty());
}

}  // namespace
}  // namespace kelmarin
