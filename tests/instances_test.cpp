// The records Kelmarin processes leave for each other, and `kelmarin ps` and
// `kelmarin stop` against real processes: front doors in front of the
// stand-in, stopped politely, one that must be killed, one that cannot be.
#include "instances.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "support/process_table.h"
#include "support/running_program.h"
#include "util/peer_process.h"
#include "util/private_files.h"
#include "util/process.h"
#include "util/text.h"

namespace kelmarin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

// Upper bound given to the waits on hosts and tool runs below, so that a process that hangs fails
// its test instead of holding up the whole run.
constexpr auto kHangLimit = 60s;

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type: a regular file's 0100600 comes back as 0600. If the call fails, the zeroed struct
// gives 0, which equals neither mode the tests expect.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Leaves pid, start and file unset. A registration fills them in for its own process; tests that
// write or format a record by hand must set at least the pid.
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

// The inner block bounds the registration's life: the checks inside it see the record while it is
// held, those after it see what the destructor left behind.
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
  // An empty list alone would not prove the file is gone, since the listing also leaves out files
  // it does not accept. The look at the raw folder settles it.
  EXPECT_TRUE(list_instances(run).empty());
  EXPECT_TRUE(fs::is_empty(run));
}

// Needs the right to give files away with chown, in practice root. Each file put in the folder has
// a different reason to be left out, and the existence checks tell the pruned ones from those
// merely skipped.
TEST(Instances, RecordsOfEndedProcessesArePrunedAndOtherUsersRecordsAreNeverRead) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  make_private_dir(run);
  // Writes the record by hand because a registration would put in its own pid and start mark,
  // while the cases here need chosen ones.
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
  // The process must have ended before its pid goes into a record; otherwise the listing could
  // still find it running.
  ended->wait();
  const fs::path dead = write(ended->pid(), "");
  // A process id taken by another process since (this one, started at
  // another time).
  const fs::path reused = write(current_process_id(), "1");
  // A process that runs, whose record belongs to another user.
  const auto other_proc = Process::start({"/bin/sleep", "30"}, dir.path() / "sleep.log");
  // The process behind this record is alive, so a dead pid cannot be why the record is missing
  // from the list.
  const fs::path others = write(other_proc->pid(), "");
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  // Neither a link nor a file that is no record.
  fs::create_symlink(others, run / "1.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the listing reads the folder.
  std::ofstream(run / "2.json") << "not json";

  // This one call both builds the list and prunes, so the existence checks have to come after it.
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
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds. The table shows 1h02m: the seconds are
  // dropped and the minutes padded to two digits.
  up.uptime_s = 3725;
  // The two numbers are rung and restarts, in that order. Each model gets a row of its own, with
  // the pid and endpoint repeated.
  up.models = {{"tiny", "ready", 0, 0}, {"mid", "restarting", 2, 3}};
  InstanceStatus gone;
  // With no answer there is no model list, so the row takes the model's name from the record and
  // shows dashes for what only the process could tell.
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
  // Only a number that fits a port selects by port: 99999 is above 65535 and becomes a model's
  // name here, as does -1. The command line is stricter and refuses such arguments itself, as the
  // last test shows.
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

// One on-demand process in the list changes the layout for all rows: three columns are added, and
// its models stand below it with pid, endpoint and uptime not repeated. A process with a single
// model keeps its one row and gets dashes in the new columns.
TEST(Instances, AServeProcessListsItsLoadedModelsUnderItsOwnRow) {
  InstanceStatus serve;
  serve.record = sample_record();
  serve.record.pid = 7;
  serve.record.model = "";
  serve.record.on_demand = true;
  serve.answered = true;
  // 125 seconds are 2 minutes and 5 seconds, shown as 2m05s. Below an hour the seconds are kept,
  // and below a minute they stand alone, as in the 5s of the single process.
  serve.uptime_s = 125;
  InstanceStatus::Model busy{"mid", "ready", 0, 1};
  // Footprints are rounded to the nearest MiB: 5120.4 becomes 5120, and 812.6 below becomes 813.
  // The flag picks the word after the figure, "measured" here and "estimated" where it is left
  // unset.
  busy.footprint_mib = 5120.4;
  busy.footprint_measured = true;
  busy.in_flight = 2;
  InstanceStatus::Model idle{"tiny", "ready", 1, 0};
  idle.footprint_mib = 812.6;
  // Set to zero on purpose: a known zero prints as 0, while a figure that was never given prints
  // as a dash.
  idle.in_flight = 0;
  idle.idle_s = 75;
  InstanceStatus::Model unknown{"new", "loading", std::nullopt, 0};  // an older status: no figures
  serve.models = {busy, idle, unknown};
  InstanceStatus single;
  single.record = sample_record();
  single.record.pid = 41;
  single.record.port = 8081;
  single.record.endpoint = "http://127.0.0.1:8081/v1";
  single.answered = true;
  single.uptime_s = 5;
  single.models = {{"tiny", "ready", 0, 0}};
  // The copy keeps the on-demand mark and the endpoint. Without an answer and without models it
  // must come out as a single unreachable row with nothing below it.
  InstanceStatus gone = serve;
  gone.record.pid = 99;
  gone.answered = false;
  gone.models.clear();
  const std::vector<std::string> expected = {
      "PID  ENDPOINT                  MODEL           STATE        UPTIME  RUNG  RESTARTS  FOOTPRINT          IN FLIGHT  IDLE",
      "7    http://127.0.0.1:8080/v1  kelmarin serve  serving      2m05s   -     -         -                  -          -",
      "                                 mid           ready        -       0     1         5120 MiB measured  2          -",
      "                                 tiny          ready        -       1     0         813 MiB estimated  0          1m15s",
      "                                 new           loading      -       -     0         -                  -          -",
      "41   http://127.0.0.1:8081/v1  tiny            ready        5s      0     0         -                  -          -",
      "99   http://127.0.0.1:8080/v1  kelmarin serve  unreachable  -       -     -         -                  -          -",
  };
  EXPECT_EQ(format_instances({serve, single, gone}), expected);
  // Without one, the table is as it always was.
  EXPECT_EQ(format_instances({single})[0], "PID  ENDPOINT                  MODEL  STATE  UPTIME  RUNG  RESTARTS");
}

// Front doors in processes of their own, with the stand-in behind them.
class ControlTest : public ::testing::Test {
 protected:
  // The modes of the two folders matter: dir_ is closed to other users, and run_ with it, while
  // shared_ can be entered by them. The model's path lies in this test's own temporary folder, so
  // it also marks the processes that belong to this test.
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0700);
    model_ = dir_.path() / "control.gguf";
    testing::GgufWriter::llama("Control 1B", 4, 2, 4096).write(model_, 1'000'000);
    run_ = dir_.path() / "run";
    make_private_dir(run_);
    ::chmod(shared_.path().c_str(), 0755);
  }
  void TearDown() override {
    // Searches by the model's path in the arguments and not through the host objects, so a server
    // that outlived its host, or a host left by a test that ended early, is killed too.
    for (int pid : testing::pids_with_arg(model_.string())) ::kill(pid, SIGKILL);
  }

  // Hosts get separate work folders but share run_ as runtime folder, so their records end up side
  // by side. The port is picked at start, so tests must read it from the record.
  std::unique_ptr<testing::RunningProgram> start_host(const std::string& name) {
    const fs::path work = dir_.path() / name;
    fs::create_directories(work);
    ::chmod(work.c_str(), 0700);
    auto host = std::make_unique<testing::RunningProgram>(
        Argv{(fs::path(KELMARIN_STANDIN_DIR) / "front-door-host").string(), "--standin",
             (fs::path(KELMARIN_STANDIN_DIR) / "llama-server").string(), "--model", model_.string(), "--dir",
             work.string(), "--knob", "FAKE_LLAMA_LOAD_SECONDS=0", "--port", "0"},  // any port: the defaults are not ours
        std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", run_.string()}});
    // Once this line is printed the callers list the host's record straight away, so returning
    // earlier would make them race with its start.
    EXPECT_TRUE(host->wait_for_output("front door: ", kHangLimit)) << host->output();
    return host;
  }

  // Runs `kelmarin` with `run` (this user's runtime folder when empty) as
  // $XDG_RUNTIME_DIR.
  testing::ToolRun kelmarin(const std::vector<std::string>& args, const fs::path& run = {}) {
    Argv argv = {(fs::path(KELMARIN_BIN_DIR) / "kelmarin").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The hosts are started with the same folder in their environment, which is how the tool comes
    // to find their records.
    return testing::run_with_env(argv, {{"XDG_RUNTIME_DIR", (run.empty() ? run_ : run).string()}},
                                 kHangLimit);
  }

  // Runs `kelmarin` as the user "nobody", with `run` (this user's runtime
  // folder when empty) named in its environment.
  RunResult as_another_user(const std::vector<std::string>& args, const fs::path& run = {}) {
    // The other user runs a copy it can reach: the build tree may lie under a
    // folder only we may enter (a clone made in `mktemp -d`).
    const fs::path program = shared_.path() / "kelmarin";
    // The copy is made on the first call in a test and used again by later ones; shared_ is new
    // for each test.
    if (!fs::exists(program)) {
      fs::copy_file(fs::path(KELMARIN_BIN_DIR) / "kelmarin", program);
      // Sets mode 0755 whatever the built program had, so that the other user can read and execute
      // the copy.
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    // Changing the user and group ids needs root. The supplementary groups are cleared as well, or
    // the child would keep group rights of ours that a real other user lacks.
    Argv argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                 "XDG_RUNTIME_DIR=" + (run.empty() ? run_ : run).string(), program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, kHangLimit);
  }

  TempDir dir_;
  TempDir shared_;   // what the other user may read
  fs::path model_;
  fs::path run_;  // $XDG_RUNTIME_DIR of the processes
};

TEST_F(ControlTest, PsListsTheRunningProcessesAndStopEndsThemWithTheirServers) {
  auto host = start_host("polite");
  // Records lie in a "kelmarin" folder below the runtime folder, so the library calls need this
  // path while the tool is given only run_.
  const fs::path records = run_ / "kelmarin";
  const auto listed = list_instances(records);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pid, host->pid());
  const InstanceStatus status = query_instance(listed[0]);
  ASSERT_TRUE(status.answered) << status.error;
  const auto lines = format_instances({status});
  ASSERT_EQ(lines.size(), 2u);
  // The endpoint is quoted so that its dots match only dots, and " +" accepts whatever padding the
  // column widths produce. The pattern stops before the uptime.
  const std::string row = std::to_string(host->pid()) + " +" + RE2::QuoteMeta(listed[0].endpoint) + " +standin +ready ";
  EXPECT_TRUE(RE2::PartialMatch(lines[1], "^" + row)) << lines[1];
  // It and its server.
  EXPECT_EQ(testing::pids_with_arg(model_.string()).size(), 2u);
  // `kelmarin ps` shows it so.
  const auto ps = kelmarin({"ps"});
  EXPECT_EQ(ps.exit_code, 0) << ps.err;
  // Only the header is compared exactly. The uptime may have moved on between the two queries, so
  // the row is matched by the pattern instead.
  EXPECT_EQ(ps.out.rfind(lines[0] + "\n", 0), 0u) << ps.out;
  EXPECT_TRUE(RE2::PartialMatch(ps.out, "\n" + row)) << ps.out;

  // Another user sees none of it, and stops nothing.
  const auto other_ps = as_another_user({"ps"});
  // The environment names our runtime folder, but this user cannot enter dir_ above it. That has
  // to look the same as nothing running, with exit code 0 and not an error.
  EXPECT_EQ(other_ps.out, "(no Kelmarin is running)\n") << other_ps.err;
  EXPECT_EQ(other_ps.exit_code, 0);
  const auto other_stop = as_another_user({"stop", "--all"});
  EXPECT_EQ(other_stop.out, "nothing to stop\n") << other_stop.err;
  EXPECT_EQ(other_stop.exit_code, 0);
  EXPECT_TRUE(process_alive(host->pid()));

  StopOptions options;
  options.dir = records;
  const auto outcomes = stop_instances(parse_stop_selector(std::to_string(listed[0].port)), options);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].how, StopOutcome::How::Stopped) << outcomes[0].message;
  EXPECT_EQ(outcomes[0].message, "stopped pid " + std::to_string(host->pid()) + " (" + listed[0].endpoint + ")");
  // Exit code 0 shows that the host shut down by itself; a killed one gives a negative signal
  // number, as in the next test.
  EXPECT_EQ(host->wait(kHangLimit), 0);
  EXPECT_NE(host->output().find("stopped"), std::string::npos);
  // Polled, because the server may leave the process table a little later than its host.
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(model_.string()).empty(); }));
  EXPECT_TRUE(list_instances(records).empty());
}

TEST_F(ControlTest, AProcessThatDoesNotAnswerIsTerminatedThenKilled) {
  auto host = start_host("stuck");
  const fs::path records = run_ / "kelmarin";
  ASSERT_EQ(list_instances(records).size(), 1u);
  // A stopped process runs no code: a SIGTERM stays pending until it is continued, whereas SIGKILL
  // takes effect at once. So only the last step can end it.
  host->signal(SIGSTOP);  // it can take neither the request nor the termination
  StopOptions options;
  options.dir = records;
  // Shortens the wait before the kill, since this host can never use the grace it is given.
  options.grace = 500ms;
  const auto outcomes = stop_instances(parse_stop_selector("--all"), options);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].how, StopOutcome::How::Killed) << outcomes[0].message;
  EXPECT_EQ(host->wait(kHangLimit), -SIGKILL);
  // Its server ends with it, and its record is gone.
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(model_.string()).empty(); }));
  // A killed process cannot clean up after itself, so its record must have been removed by the
  // stop or be pruned by this listing.
  EXPECT_TRUE(list_instances(records).empty());
}

// The steps build on each other: two hosts run at first, the stop by port leaves one, and only
// then can a stop without an argument succeed.
TEST_F(ControlTest, StopEndsTheOneNamedAndWithoutAnArgumentOnlyTheOneThatRuns) {
  auto first = start_host("first");
  auto second = start_host("second");
  const auto listed = list_instances(run_ / "kelmarin");
  ASSERT_EQ(listed.size(), 2u);
  // Looks records up by pid so that the test does not depend on the order of the list. A missing
  // one yields a default record, which the checks for pid 0 below catch.
  const auto record_of = [&](int pid) {
    const auto it =
        std::find_if(listed.begin(), listed.end(), [&](const InstanceRecord& r) { return r.pid == pid; });
    return it == listed.end() ? InstanceRecord{} : *it;
  };
  const InstanceRecord a = record_of(first->pid()), b = record_of(second->pid());
  ASSERT_NE(a.pid, 0);
  ASSERT_NE(b.pid, 0);
  const auto stopped = [](const InstanceRecord& r) {
    return "stopped pid " + std::to_string(r.pid) + " (" + r.endpoint + ")\n";
  };

  // Two run: without an argument, stop lists them and ends neither.
  const auto refused = kelmarin({"stop"});
  // Code 2 marks a command that was refused before anything was stopped; a stop that was tried and
  // failed gives 1. The table goes to the error output with the message.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("kelmarin: error: 2 Kelmarin processes are running; name the one to stop by PORT "
                              "or MODEL, or give --all:\nPID ",
                              0),
            0u)
      << refused.err;
  // The columns are as wide as their widest entry: a pid of fewer digits
  // than the other's stands before more blanks.
  for (const InstanceRecord& r : {a, b})
    EXPECT_TRUE(RE2::PartialMatch(refused.err, "\n" + std::to_string(r.pid) + " +" + RE2::QuoteMeta(r.endpoint) +
                                                   " +standin +ready "))
        << refused.err;
  EXPECT_TRUE(process_alive(first->pid()));
  EXPECT_TRUE(process_alive(second->pid()));

  // A port names one.
  const auto by_port = kelmarin({"stop", std::to_string(a.port)});
  EXPECT_EQ(by_port.exit_code, 0) << by_port.err;
  EXPECT_EQ(by_port.out, stopped(a));
  // Besides checking the exit code, this makes sure the first host is gone before the later stop
  // that relies on the second being alone.
  EXPECT_EQ(first->wait(kHangLimit), 0);
  EXPECT_TRUE(process_alive(second->pid()));

  // A model that no process serves names none.
  const auto no_model = kelmarin({"stop", "another-model"});
  // A selector that matches nothing is no failure: the code is 0 and the message is the same as
  // when nothing runs.
  EXPECT_EQ(no_model.exit_code, 0) << no_model.err;
  EXPECT_EQ(no_model.out, "nothing to stop\n");
  EXPECT_TRUE(process_alive(second->pid()));

  // Alone, it is the one a stop without an argument ends.
  const auto alone = kelmarin({"stop"});
  EXPECT_EQ(alone.exit_code, 0) << alone.err;
  EXPECT_EQ(alone.out, stopped(b));
  EXPECT_EQ(second->wait(kHangLimit), 0);

  // A model's name names the processes serving it.
  auto third = start_host("third");
  // The earlier list describes hosts that have ended, so the records are read again to learn the
  // new pid and endpoint.
  const auto c = list_instances(run_ / "kelmarin");
  ASSERT_EQ(c.size(), 1u);
  const auto by_model = kelmarin({"stop", "standin"});
  EXPECT_EQ(by_model.exit_code, 0) << by_model.err;
  EXPECT_EQ(by_model.out, stopped(c[0]));
  EXPECT_EQ(third->wait(kHangLimit), 0);
  EXPECT_EQ(kelmarin({"ps"}).out, "(no Kelmarin is running)\n");
  EXPECT_TRUE(testing::eventually([&] { return testing::pids_with_arg(model_.string()).empty(); }));
}

TEST_F(ControlTest, AProcessThatCannotBeEndedFailsTheStop) {
  // The record, in another user's runtime folder, of a process of ours: that
  // user may not signal it, so for that user's stop it cannot be ended.
  const fs::path theirs = shared_.path() / "run";
  const fs::path records = theirs / "kelmarin";
  fs::create_directories(records);
  for (const fs::path& p : {theirs, records}) {
    // The folders must belong to the other user, because mode 0700 would otherwise shut that user
    // out.
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  }
  const auto sleeper = Process::start({"/bin/sleep", "60"}, dir_.path() / "sleep.log");
  InstanceRecord r = sample_record();
  r.pid = sleeper->pid();
  // The true start mark makes the record pass as current. With a wrong one the pid would count as
  // reused, and the record would be pruned instead of acted on.
  r.start = process_start_mark(r.pid);
  // With nothing listening, the polite request fails and the stop has to fall back on signals,
  // which the kernel refuses for a process of another user.
  r.port = testing::free_port_block(1);  // no door answers there
  r.endpoint = "http://127.0.0.1:" + std::to_string(r.port) + "/v1";
  const fs::path file = records / (std::to_string(r.pid) + ".json");
  write_private_file(file, dump_json(to_json(r)));
  // Records owned by somebody else are not read, so without this change of owner the other user's
  // stop would find nothing to do.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);

  const auto stop = as_another_user({"stop", "--all"}, theirs);
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "kelmarin: error: could not stop pid " + std::to_string(r.pid) + " (" + r.endpoint + ")\n");
  EXPECT_TRUE(process_alive(r.pid));
  // A killed child that has not been waited for still has its pid, so being alive is not proof
  // enough; it must not be a zombie either.
  EXPECT_FALSE(process_is_zombie(r.pid));
  sleeper->kill();
}

TEST_F(ControlTest, TheCommandsRefuseWhatTheyDoNotTakeAndSayWhenNothingRuns) {
  // No host has been started, so run_ holds no "kelmarin" folder yet. A missing folder counts as
  // no processes, without a word on the error output.
  const auto ps = kelmarin({"ps"});
  EXPECT_EQ(ps.exit_code, 0) << ps.err;
  EXPECT_EQ(ps.out, "(no Kelmarin is running)\n");
  EXPECT_EQ(ps.err, "");
  // After "--" a word is a model's name, whatever it looks like.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stop"}, {"stop", "--all"}, {"stop", "8080"}, {"stop", "tiny"}, {"stop", "--", "--help"}}) {
    SCOPED_TRACE(join(args, " "));
    const auto r = kelmarin(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "nothing to stop\n");
    EXPECT_EQ(r.err, "");
  }

  const std::string stop_usage = "kelmarin stop [PORT|MODEL|--all]";
  struct Case {
    std::vector<std::string> args;
    std::string usage;
    std::string error;
  };
  // A word made of digits is always taken as a port and refused when out of range, even the
  // twenty-digit one that is too large for 64 bits. A leading dash makes a word an option, so -1
  // is refused as one.
  const Case cases[] = {
      {{"ps", "extra"}, "kelmarin ps", "unrecognised argument 'extra'"},
      {{"ps", "--json"}, "kelmarin ps", "unrecognised option '--json'"},
      {{"stop", "8080", "tiny"}, stop_usage, "one of PORT, MODEL or --all at a time, not '8080' and 'tiny'"},
      {{"stop", "tiny", "--all"}, stop_usage, "one of PORT, MODEL or --all at a time, not --all and 'tiny'"},
      {{"stop", "0"}, stop_usage, "port 0 is out of range (1-65535)"},
      {{"stop", "65536"}, stop_usage, "port 65536 is out of range (1-65535)"},
      {{"stop", "99999999999999999999"}, stop_usage, "port 99999999999999999999 is out of range (1-65535)"},
      {{"stop", "-1"}, stop_usage, "unrecognised option '-1'"},
      {{"stop", "--force"}, stop_usage, "unrecognised option '--force'"},
      {{"stop", ""}, stop_usage, "an empty argument names no port or model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    const auto r = kelmarin(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Compares the whole error output, so any extra line fails the case as well.
    EXPECT_EQ(r.err, "Usage: " + c.usage + "\nkelmarin: error: " + c.error + "\n");
  }

  // Each answers --help with its own text, and --version.
  for (const std::string command : {"ps", "stop"}) {
    for (const std::string flag : {"-h", "--help", "--version"}) {
      SCOPED_TRACE(command + " " + flag);
      // The extra 8080 is an argument that ps refuses on its own. Help and version must win over
      // it, even though the flag comes last.
      const auto r = kelmarin({command, "8080", flag});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (flag == "--version")
        EXPECT_EQ(r.out, "kelmarin " KELMARIN_VERSION "\n");
      else
        EXPECT_EQ(r.out.rfind("Usage: kelmarin " + command + (command == "ps" ? "\n" : " [PORT|MODEL|--all]\n"), 0),
                  0u)
            << r.out;
    }
  }
}

}  // namespace
}  // namespace kelmarin
