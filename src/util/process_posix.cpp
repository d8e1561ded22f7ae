// POSIX child processes: fork and exec into a process group of their own, waitpid,
// and on Linux a pidfd to wait for an exit without reaping it (so several
// threads may wait on one child) and inotify to wake on a child's output.
// What ends the children whatever happens (the registry, the guardian, the
// reaper) is in process_guardian_posix.cpp.
#include "util/process.h"
#include "util/interrupt.h"
#include "util/process_guardian_posix.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

extern char** environ;

namespace kelmarin {

namespace {

using namespace posix_children;
using Clock = std::chrono::steady_clock;
// How often a wait looks again where it cannot sleep on a descriptor.
constexpr std::chrono::milliseconds kPollStep{10};

// ---- the one spawn path -------------------------------------------------------

// Where a child runs: in a group of its own (every child we end as a tree), or
// in a session of its own (a program that is not ours to end).
enum class Placement { OwnGroup, OwnSession };

// What one of the child's standard streams is.
struct Stream {
  enum class Kind { Inherit, Null, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd: ours, duplicated into the child

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::Null, -1}; }
  static Stream from(int fd) { return {Kind::Fd, fd}; }
};

// How a child is started. Standard input is the null device unless said.
struct SpawnRequest {
  Stream in = Stream::null();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
  Placement placement = Placement::OwnGroup;
  char* const* env = environ;
  // A descriptor the child writes its own group number to, as the guardian
  // reads it, before it runs the program; -1 for none.
  int tell_fd = -1;
};

std::vector<char*> c_argv(const Argv& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The forked child, up to its program. It runs in a copy of a program with
// threads, so only async-signal-safe calls, on memory made before the fork.
// Its error number goes to `report` when the program cannot run.
[[noreturn]] void child_main(const char* file, char* const* args, const SpawnRequest& req, int report) noexcept {
  // Default handling and an empty mask: nothing of ours carries over.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Clear of the standard streams, which are set below (a program started
  // with one of them closed hands out its number).
  if (report < 3) {
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int e = errno;
      while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    }
    ::close(report);
    report = moved;
  }
  int failed = 0;
  if (req.placement == Placement::OwnSession) {
    if (::setsid() < 0) failed = errno;
  } else if (::setpgid(0, 0) != 0) {
    failed = errno;
  }
  // The group is known to the guardian before the program runs: whenever we
  // die from here on, however, it ends with us.
  if (!failed && req.tell_fd >= 0) {
    const std::int32_t group = static_cast<std::int32_t>(::getpid());
    while (::write(req.tell_fd, &group, sizeof group) < 0 && errno == EINTR) {
    }
  }
  const Stream* streams[3] = {&req.in, &req.out, &req.err};
  for (int target = 0; target < 3 && !failed; ++target) {
    const Stream& s = *streams[target];
    int fd = -1;
    if (s.kind == Stream::Kind::Null) {
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) failed = errno;
    } else if (s.kind == Stream::Kind::Fd) {
      fd = s.fd;
    }
    if (fd >= 0 && fd != target) {
      if (::dup2(fd, target) < 0) failed = errno;
      if (s.kind == Stream::Kind::Null) ::close(fd);
    } else if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);  // kept open across the exec
    }
  }
  if (!failed) {
    // Our standard streams as set and nothing else: a listening socket or a
    // client connection held by a server would outlive us in it. The report
    // pipe closes with the exec, which tells the parent it ran.
    if (report != 3) ::dup2(report, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    close_from(4);
#ifdef __GLIBC__
    ::execvpe(file, args, req.env);
#else
    environ = const_cast<char**>(req.env);
    ::execvp(file, args);
#endif
    failed = errno;
    report = 3;
  }
  while (::write(report, &failed, sizeof failed) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts `argv` as `req` says, with every other descriptor closed in the
// child, default signal handling and an empty signal mask. 0 with `*pid` set
// once the program runs, or the error number (the program could not be run,
// and nothing of the child is left).
int spawn(const Argv& argv, const SpawnRequest& req, pid_t* pid) REQUIRES(spawn_mutex()) {
  auto args = c_argv(argv);
  int report[2];
  if (make_pipe(report) != 0) return errno;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    child_main(argv[0].c_str(), args.data(), req, report[1]);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  // End of file: the exec closed the pipe. Four bytes: why it failed.
  int failed = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (req.tell_fd >= 0) tell_guardian(-child);
    return failed != 0 ? failed : ECHILD;
  }
  *pid = child;
  return 0;
}

// Starts a child that is the root of a tree of ours: refused once the program
// is ending, known to the guardian from before its program runs, and handed
// to `record` with the registry locked from the check to the record, so a
// child is either refused or known to end_all_processes(). Its pid, or 0 with
// `error` set.
pid_t spawn_tree(const Argv& argv, SpawnRequest req, std::string* error,
                 const std::function<void(Registry&, pid_t)>& record) REQUIRES(spawn_mutex()) {
  Registry& r = registry();
  MutexLock lock(&r.mu);
  if (r.ending) {
    *error = "the program is ending";
    return 0;
  }
  ensure_guardian(r);
  req.tell_fd = guardian_fd();
  pid_t pid = 0;
  const int rc = spawn(argv, req, &pid);
  if (rc != 0) {
    *error = std::strerror(rc);
    return 0;
  }
  record(r, pid);
  return pid;
}

// ---- the one wait -------------------------------------------------------------

int ms_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::milliseconds> timeout) {
  return timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
}

enum class Woke { Ended, Cancelled, Deadline, Readable };

// Waits until `ended()` says the child has ended, `cancel` (when given) is
// raised, `deadline` (when given) passes or `readable` (when not -1) has
// something to read, whichever comes first. It sleeps on the child's pidfd,
// the token's descriptor and `readable` at once; without a pidfd, or with a
// token that has no descriptor, it looks again every kPollStep. The pidfd is
// readable once the child has ended and the child stays unreaped, so other
// threads waiting on the same pidfd wake up too.
Woke wait_child(const std::function<bool()>& ended, int pidfd, const CancelToken* cancel,
                const std::optional<Clock::time_point>& deadline, int readable = -1) {
  const int cancel_fd = cancel ? static_cast<int>(cancel->native_handle()) : -1;
  const bool sleeps = pidfd >= 0 && (!cancel || cancel_fd >= 0);
  for (;;) {
    if (ended()) return Woke::Ended;
    if (cancel && cancel->cancelled()) return Woke::Cancelled;
    int wait_ms = ms_until(deadline);
    if (deadline && wait_ms == 0) return Woke::Deadline;
    if (!sleeps && (wait_ms < 0 || wait_ms > kPollStep.count())) wait_ms = static_cast<int>(kPollStep.count());
    // A descriptor of -1 is passed over by poll().
    pollfd fds[3] = {{pidfd, POLLIN, 0}, {cancel_fd, POLLIN, 0}, {readable, POLLIN, 0}};
    const int r = ::poll(fds, 3, wait_ms);
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(kPollStep);
    } else if (r > 0 && (fds[2].revents & POLLIN)) {
      return Woke::Readable;
    }
  }
}

// Our environment without the variables named in `drop`; the pointers stay
// valid while `environ` is not changed (nothing here changes it).
std::vector<char*> child_environment(const std::vector<std::string>& drop) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

// ---- children with a handle -------------------------------------------------------

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, std::filesystem::path output)
      : pid_(pid), pidfd_(open_pidfd(pid)), output_(std::move(output)) {}

  ~PosixProcess() override {
    {
      Registry& r = registry();
      MutexLock lock(&r.mu);
      r.handled.erase(this);
    }
    if (poll().has_value())
      close_fd(pidfd_);
    else
      adopt_orphan(pid_, pidfd_);  // the reaper owns the pidfd from here on
    close_fd(watch_fd_);
  }

  int pid() const override { return pid_; }

  std::optional<int> poll() override {
    MutexLock lock(&mu_);
    return poll_locked();
  }

  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    wait_child([this] { return poll().has_value(); }, pidfd_, nullptr, deadline_after(timeout));
    return poll();
  }

  std::optional<int> wait_or(const CancelToken& interrupt,
                             std::optional<std::chrono::milliseconds> timeout) override {
    wait_child([this] { return poll().has_value(); }, pidfd_, &interrupt, deadline_after(timeout));
    return poll();
  }

  void wait_for_output(std::chrono::milliseconds timeout, const CancelToken* cancel) override {
    const int watch = output_watch();
    const Woke woke = wait_child([this] { return poll().has_value(); }, pidfd_, cancel, Clock::now() + timeout, watch);
    if (woke == Woke::Readable) {
      // Writes made since the last call are queued here too: a server that
      // wrote while we were busy wakes us at once.
      char buf[4096];
      while (::read(watch, buf, sizeof buf) > 0) {
      }
    }
  }

  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

  bool tree_alive() override {
    MutexLock lock(&mu_);
    if (!poll_locked()) return true;
    return leftovers_locked();
  }

 private:
  std::optional<int> poll_locked() REQUIRES(mu_) {
    if (code_) return code_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = decode_status(status);
    } else if (r < 0 && errno == ECHILD) {
      code_ = -1;  // reaped elsewhere; nothing to know
    }
    if (code_) {
      // Decided while the number cannot have been handed out again: if the
      // group is empty now, it is never signalled again.
      group_gone_ = !group_exists(pid_);
      if (group_gone_) tell_guardian(-pid_);
    }
    return code_;
  }

  // Whether children it left behind still run in its group. REQUIRES: the
  // child reaped.
  bool leftovers_locked() REQUIRES(mu_) {
    if (!group_gone_ && !group_exists(pid_)) {
      group_gone_ = true;
      tell_guardian(-pid_);
    }
    return !group_gone_;
  }

  void signal(int sig) {
    // Checking and signalling under the lock: a child is only reaped under it,
    // so its number cannot have been reused by another process in between.
    MutexLock lock(&mu_);
    if (!poll_locked()) {
      // The group; the child itself only when it has left its group. One
      // signal each: a server counts its stop requests.
      if (::kill(-pid_, sig) != 0) ::kill(pid_, sig);
    } else if (leftovers_locked()) {
      ::kill(-pid_, sig);
    }
  }

  // The inotify descriptor watching the output file for writes, made on first
  // use; -1 where there is none.
  int output_watch() {
#ifdef __linux__
    MutexLock lock(&mu_);
    if (!watch_tried_) {
      watch_tried_ = true;
      const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (fd >= 0 && ::inotify_add_watch(fd, output_.c_str(), IN_MODIFY) < 0) {
        ::close(fd);
      } else {
        watch_fd_ = fd;
      }
    }
    return watch_fd_;
#else
    return -1;
#endif
  }

  const pid_t pid_;
  const int pidfd_;
  const std::filesystem::path output_;
  Mutex mu_;
  std::optional<int> code_ GUARDED_BY(mu_);
  bool group_gone_ GUARDED_BY(mu_) = false;
  bool watch_tried_ GUARDED_BY(mu_) = false;
  int watch_fd_ GUARDED_BY(mu_) = -1;  // once made, read only by the waiting thread
};

}  // namespace

std::shared_ptr<Process> Process::start(const Argv& argv, const std::filesystem::path& output_file,
                                        const StartOptions& options) {
  if (argv.empty()) throw std::runtime_error("cannot start a program: empty command line");
  std::vector<char*> env = child_environment(options.drop_env);
  const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + output_file.string() + ": " + std::strerror(errno));
  }
  SpawnRequest req;
  req.out = req.err = Stream::from(fd);
  req.env = env.data();
  std::string error;
  std::shared_ptr<PosixProcess> proc;
  {
    MutexLock spawn_lock(&spawn_mutex());
    spawn_tree(argv, req, &error, [&](Registry& r, pid_t pid) {
      r.mu.assert_held();  // spawn_tree records under it
      proc = std::make_shared<PosixProcess>(pid, output_file);
      r.handled.insert(proc.get());
    });
  }
  ::close(fd);
  if (!proc) throw std::runtime_error("cannot start " + argv[0] + ": " + error);
  return proc;
}

bool spawn_detached(const Argv& argv) {
  if (argv.empty()) return false;
  SpawnRequest req;
  req.out = Stream::null();
  req.placement = Placement::OwnSession;  // no terminal's Ctrl-C, no group of ours
  pid_t pid = 0;
  int rc = 0;
  {
    MutexLock spawn_lock(&spawn_mutex());
    rc = spawn(argv, req, &pid);
  }
  if (rc != 0) return false;
  adopt_orphan(pid, open_pidfd(pid), /*ours=*/false);
  return true;
}

namespace {

// ---- helpers: children run to completion ------------------------------------
//
// A helper (a tool we query, a download) is the root of a tree as a server is:
// a group of its own, told to the guardian and listed for end_all_processes(),
// so it ends with us however we end. Its root is never reaped before it leaves
// the list, and both happen under the registry's lock: a listed number is
// always still the helper's.

// Spawns `argv` as a helper; its pid, or 0 with `error` set.
pid_t spawn_helper(const Argv& argv, const SpawnRequest& req, std::string* error) REQUIRES(spawn_mutex()) {
  return spawn_tree(argv, req, error, [](Registry& r, pid_t pid) {
    r.mu.assert_held();  // spawn_tree records under it
    r.helpers.insert(pid);
  });
}

// Waits, without reaping it, until the helper's root ends, `deadline` passes
// or `cancel` is raised.
Woke wait_helper(pid_t pid, int pidfd, const std::optional<Clock::time_point>& deadline,
                 const CancelToken* cancel) {
  return wait_child([pid] { return exited_unreaped(pid); }, pidfd, cancel, deadline);
}

// Ends a helper whose root has ended: what it left in its group is killed (the
// unreaped root keeps the group's number ours), then the root is reaped and
// forgotten. Returns the root's decoded status.
int finish_helper(pid_t pid) {
  Registry& r = registry();
  MutexLock lock(&r.mu);
  ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  r.helpers.erase(pid);
  tell_guardian(-pid);
  return got == pid ? decode_status(status) : -1;
}

// Kills a helper's whole tree and waits for its root to end.
void kill_helper(pid_t pid, int pidfd) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  wait_helper(pid, pidfd, std::nullopt, nullptr);
}

}  // namespace

RunResult run_capture(const Argv& argv, std::optional<std::chrono::milliseconds> timeout,
                      ErrorStream err_mode, const CancelToken* cancel) {
  RunResult result;
  if (argv.empty()) {
    result.error = "empty command line";
    return result;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  pid_t pid = 0;
  {
    MutexLock spawn_lock(&spawn_mutex());
    if (make_pipe(out_pipe) != 0 || (err_mode == ErrorStream::Capture && make_pipe(err_pipe) != 0)) {
      result.error = std::strerror(errno);
      for (int f : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close_fd(f);
      return result;
    }
    SpawnRequest req;
    req.out = Stream::from(out_pipe[1]);
    if (err_mode == ErrorStream::Capture) {
      req.err = Stream::from(err_pipe[1]);
    } else if (err_mode == ErrorStream::Discard) {
      req.err = Stream::null();
    }
    pid = spawn_helper(argv, req, &result.error);
  }
  ::close(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (pid == 0) {
    ::close(out_pipe[0]);
    close_fd(err_pipe[0]);
    return result;
  }
  result.started = true;
  const int pidfd = open_pidfd(pid);

  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  const int cancel_fd = cancel ? static_cast<int>(cancel->native_handle()) : -1;
  // Standard output, standard error, the cancel token; -1 is passed over.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = err_pipe[0] >= 0 ? 2 : 1;
  char buf[65536];
  while (open_fds > 0) {
    if (cancel && cancel->cancelled()) {
      result.cancelled = true;
      break;
    }
    int wait_ms = ms_until(deadline);
    if (deadline && wait_ms == 0) {
      result.timed_out = true;
      break;
    }
    // Without a descriptor to watch the token by, it is looked at often.
    if (cancel && cancel_fd < 0 && (wait_ms < 0 || wait_ms > kPollStep.count()))
      wait_ms = static_cast<int>(kPollStep.count());
    const int r = ::poll(fds, 3, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (int i = 0; i < 2; ++i) close_fd(fds[i].fd);

  if (!result.timed_out && !result.cancelled) {
    switch (wait_helper(pid, pidfd, deadline, cancel)) {
      case Woke::Ended:
      case Woke::Readable:
        break;
      case Woke::Deadline:
        result.timed_out = true;
        break;
      case Woke::Cancelled:
        result.cancelled = true;
        break;
    }
  }
  // A tool that hangs may have children of its own: the whole group goes.
  if (result.timed_out || result.cancelled) kill_helper(pid, pidfd);
  result.exit_code = finish_helper(pid);
  close_fd(pidfd);
  return result;
}

int run_inherit(const Argv& argv) {
  if (argv.empty()) throw std::runtime_error("cannot start a program: empty command line");
  // A group of its own, as every child of ours: the guardian ends it with us
  // however we end, and a Ctrl-C at the terminal reaches us, whose interrupt
  // handling ends it (end_all_processes).
  std::string error;
  pid_t pid = 0;
  {
    MutexLock spawn_lock(&spawn_mutex());
    pid = spawn_helper(argv, SpawnRequest{}, &error);
  }
  if (pid == 0) throw std::runtime_error("cannot start " + argv[0] + ": " + error);
  const int pidfd = open_pidfd(pid);
  wait_helper(pid, pidfd, std::nullopt, nullptr);
  const int code = finish_helper(pid);
  close_fd(pidfd);
  return code;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  namespace fs = std::filesystem;
  auto runnable = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return fs::path(name);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current directory only because PATH says so.
    if (dir.empty()) dir = ".";
    const fs::path candidate = fs::path(dir) / name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

int current_process_id() {
  return static_cast<int>(::getpid());
}

bool process_alive(int pid) {
  // Zero and negative ids name process groups to kill(); they are no process.
  if (pid <= 0) return false;
  // EPERM: it exists, but belongs to someone we may not signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace kelmarin
