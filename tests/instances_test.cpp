// The records Kelmarin processes leave for each other, and `ps` and `stop`
// against real processes: a front door in front of the stand-in, stopped
// politely, and one that must be killed.
#include "instances.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/process_table.h"
#include "support/running_program.h"
#include "util/private_files.h"
#include "util/process.h"

namespace kelmarin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

constexpr auto kHangLimit = 60s;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

InstanceRecord sample_record() {
  InstanceRecord r;
  r.address = "127.0.0.1";
  r.port = 8080;
  r.endpoint = "http://127.0.0.1:8080/v1";
  r.model = "tiny";
  r.token = "the-admin-token";
  r.started_at = 1.0e9;
  return r;
}

TEST(Instances, ARecordIsPrivateAndGoesWithItsRegistration) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  make_private_dir(run);
  EXPECT_EQ(mode_of(run), 0700u);
  {
    InstanceRegistration registration(sample_record(), run);
    const fs::path file = run / (std::to_string(current_process_id()) + ".json");
    EXPECT_EQ(registration.record().file, file);
    EXPECT_EQ(mode_of(file), 0600u);
    const auto listed = list_instances(run);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, current_process_id());
    EXPECT_EQ(listed[0].token, "the-admin-token");
    EXPECT_FALSE(listed[0].start.empty());
  }
  EXPECT_TRUE(list_instances(run).empty());
  EXPECT_TRUE(fs::is_empty(run));
}

TEST(Instances, RecordsOfEndedProcessesArePrunedAndOtherUsersRecordsAreNeverRead) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  make_private_dir(run);
  const auto write = [&](int pid, const std::string& start) {
    InstanceRecord r = sample_record();
    r.pid = pid;
    r.start = start;
    const fs::path file = run / (std::to_string(pid) + ".json");
    write_private_file(file, dump_json(to_json(r)));
    return file;
  };
  // A process that ended.
  const auto ended = Process::start({"/bin/true"}, dir.path() / "true.log");
  ended->wait();
  const fs::path dead = write(ended->pid(), "");
  // A process id taken by another process since (this one, started at
  // another time).
  const fs::path reused = write(current_process_id(), "1");
  // A process that runs, whose record belongs to another user.
  const auto other_proc = Process::start({"/bin/sleep", "30"}, dir.path() / "sleep.log");
  const fs::path others = write(other_proc->pid(), "");
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  // Neither a link nor a file that is no record.
  fs::create_symlink(others, run / "1.json");
  std::ofstream(run / "2.json") << "not json";

  EXPECT_TRUE(list_instances(run).empty());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_TRUE(fs::exists(others));  // not read, and not ours to remove
  other_proc->kill();
}

TEST(Instances, TheTableShowsEachModelOfEachProcess) {
  InstanceStatus up;
  up.record = sample_record();
  up.record.pid = 41;
  up.answered = true;
  up.uptime_s = 3725;
  up.models = {{"tiny", "ready", 0, 0}, {"mid", "restarting", 2, 3}};
  InstanceStatus gone;
  gone.record = sample_record();
  gone.record.pid = 1234;
  gone.record.port = 8081;
  gone.record.endpoint = "http://127.0.0.1:8081/v1";
  const std::vector<std::string> expected = {
      "PID   ENDPOINT                  MODEL  STATE        UPTIME  RUNG  RESTARTS",
      "41    http://127.0.0.1:8080/v1  tiny   ready        1h02m   0     0",
      "41    http://127.0.0.1:8080/v1  mid    restarting   1h02m   2     3",
      "1234  http://127.0.0.1:8081/v1  tiny   unreachable  -       -     -",
  };
  EXPECT_EQ(format_instances({up, gone}), expected);
  EXPECT_EQ(format_instances({}), std::vector<std::string>{"(no Kelmarin is running)"});

  struct Case {
    std::string argument;
    StopSelector::Kind kind;
  };
  for (const Case& c : std::vector<Case>{{"--all", StopSelector::Kind::All},
                                         {"", StopSelector::Kind::All},
                                         {"8080", StopSelector::Kind::Port},
                                         {"tiny", StopSelector::Kind::Model},
                                         {"99999", StopSelector::Kind::Model},
                                         {"-1", StopSelector::Kind::Model}}) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(parse_stop_selector(c.argument).kind, c.kind);
  }
  EXPECT_EQ(parse_stop_selector("8080").port, 8080);
}

// Front doors in processes of their own, with the stand-in behind them.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    model_ = dir_.path() / "control.gguf";
    testing::GgufWriter::llama("Control 1B", 4, 2, 4096).write(model_, 1'000'000);
    run_ = dir_.path() / "run";
    make_private_dir(run_);
    // The other user runs a copy it can reach: the build tree may lie under a
    // folder only we may enter (a clone made in `mktemp -d`).
    ::chmod(shared_.path().c_str(), 0755);
    control_ = shared_.path() / "kelmarin-control";
    fs::copy_file(fs::path(KELMARIN_STANDIN_DIR) / "kelmarin-control", control_);
    fs::permissions(control_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (int pid : testing::pids_with_arg(model_.string())) ::kill(pid, SIGKILL);
  }

  std::unique_ptr<testing::RunningProgram> start_host(const std::string& name) {
    const fs::path work = dir_.path() / name;
    fs::create_directories(work);
    ::chmod(work.c_str(), 0700);
    auto host = std::make_unique<testing::RunningProgram>(
        Argv{(fs::path(KELMARIN_STANDIN_DIR) / "front-door-host").string(), "--standin",
             (fs::path(KELMARIN_STANDIN_DIR) / "llama-server").string(), "--model", model_.string(), "--dir",
             work.string(), "--knob", "FAKE_LLAMA_LOAD_SECONDS=0"},
        std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", run_.string()}});
    EXPECT_TRUE(host->wait_for_output("front door: ", kHangLimit)) << host->output();
    return host;
  }

  // Runs the control client as the user "nobody", with this user's runtime
  // folder named in its environment.
  RunResult as_another_user(const std::vector<std::string>& args) {
    Argv argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                 "XDG_RUNTIME_DIR=" + run_.string(), control_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, kHangLimit);
  }

  TempDir dir_;
  TempDir shared_;   // what the other user may read
  fs::path control_;  // the control client, in shared_
  fs::path model_;
  fs::path run_;  // $XDG_RUNTIME_DIR of the processes
};

TEST_F(ControlTest, PsListsTheRunningProcessesAndStopEndsThemWithTheirServers) {
  auto host = start_host("polite");
  const fs::path records = run_ / "kelmarin";
  const auto listed = list_instances(records);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pid, host->pid());
  const InstanceStatus status = query_instance(listed[0]);
  ASSERT_TRUE(status.answered) << status.error;
  const auto lines = format_instances({status});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(std::to_string(host->pid()) + "  " + listed[0].endpoint + "  standin  ready"),
            std::string::npos)
      << lines[1];
  // It and its server.
  EXPECT_EQ(testing::pids_with_arg(model_.string()).size(), 2u);

  // Another user sees none of it, and stops nothing.
  const auto other_ps = as_another_user({"ps"});
  EXPECT_EQ(other_ps.out, "(no Kelmarin is running)\n") << other_ps.err;
  const auto other_stop = as_another_user({"stop", "--all"});
  EXPECT_EQ(other_stop.out, "nothing to stop\n") << other_stop.err;
  EXPECT_TRUE(process_alive(host->pid()));

  StopOptions options;
  options.dir = records;
  const auto outcomes = stop_instances(parse_stop_selector(std::to_string(listed[0].port)), options);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].how, StopOutcome::How::Stopped) << outcomes[0].message;
  EXPECT_EQ(outcomes[0].message, "stopped pid " + std::to_string(host->pid()) + " (" + listed[0].endpoint + ")");
  EXPECT_EQ(host->wait(kHangLimit), 0);
  EXPECT_NE(host->output().find("stopped"), std::string::npos);
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(model_.string()).empty(); }));
  EXPECT_TRUE(list_instances(records).empty());
}

TEST_F(ControlTest, AProcessThatDoesNotAnswerIsTerminatedThenKilled) {
  auto host = start_host("stuck");
  const fs::path records = run_ / "kelmarin";
  ASSERT_EQ(list_instances(records).size(), 1u);
  host->signal(SIGSTOP);  // it can take neither the request nor the termination
  StopOptions options;
  options.dir = records;
  options.grace = 500ms;
  const auto outcomes = stop_instances(parse_stop_selector("--all"), options);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].how, StopOutcome::How::Killed) << outcomes[0].message;
  EXPECT_EQ(host->wait(kHangLimit), -SIGKILL);
  // Its server ends with it, and its record is gone.
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(model_.string()).empty(); }));
  EXPECT_TRUE(list_instances(records).empty());
}

}  // namespace
}  // namespace kelmarin
