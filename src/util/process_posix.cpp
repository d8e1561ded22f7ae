// POSIX child processes: posix_spawn, waitpid, and a pidfd (Linux) to wait for
// an exit without reaping it, so several threads may wait on one child.
#include "util/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kelmarin {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollStep{10};

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Children whose handle was dropped while they still ran. They are reaped the
// next time any child is started, so a long-running program collects no zombies.
std::mutex g_orphans_mu;
std::vector<pid_t> g_orphans;  // GUARDED_BY(g_orphans_mu)

void reap_orphans() {
  std::lock_guard<std::mutex> lock(g_orphans_mu);
  std::erase_if(g_orphans, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

void adopt_orphan(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_orphans_mu);
  g_orphans.push_back(pid);
}

// Spawn attributes shared by every child: its own process group, so a Ctrl-C at
// the terminal reaches only us; default signal handling and an empty mask, so
// what we ignore or block is not inherited.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

std::vector<char*> c_argv(const Argv& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for `pid` to end, at most until `deadline` when given. Returns the
// decoded status, or nothing at the deadline. Reaps the child.
std::optional<int> wait_until(pid_t pid, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno != EINTR) return -1;
    if (deadline) {
      if (Clock::now() >= *deadline) return std::nullopt;
      std::this_thread::sleep_for(kPollStep);
    }
  }
}

class PosixProcess final : public Process {
 public:
  explicit PosixProcess(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}

  ~PosixProcess() override {
    if (!poll().has_value()) adopt_orphan(pid_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  int pid() const override { return pid_; }

  std::optional<int> poll() override {
    std::lock_guard<std::mutex> lock(mu_);
    return poll_locked();
  }

  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
      if (auto code = poll()) return code;
      int wait_ms = -1;
      if (deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait_ms = static_cast<int>(left.count());
      }
      if (pidfd_ >= 0) {
        // Readable once the child has ended; the child stays unreaped, so other
        // threads waiting on the same pidfd wake up too.
        pollfd p{pidfd_, POLLIN, 0};
        const int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno != EINTR) std::this_thread::sleep_for(kPollStep);
      } else {
        std::this_thread::sleep_for(wait_ms < 0 ? kPollStep
                                                : std::min(kPollStep, std::chrono::milliseconds(wait_ms)));
      }
    }
  }

  void terminate() override { signal(SIGTERM); }
  void kill() override { signal(SIGKILL); }

 private:
  // REQUIRES: mu_ held.
  std::optional<int> poll_locked() {
    if (code_) return code_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) code_ = decode_status(status);
    else if (r < 0 && errno == ECHILD) code_ = -1;  // reaped elsewhere; nothing to know
    return code_;
  }

  void signal(int sig) {
    // Checking and signalling under the lock: a child is only reaped under it,
    // so its pid cannot have been reused by another process in between.
    std::lock_guard<std::mutex> lock(mu_);
    if (poll_locked()) return;
    ::kill(pid_, sig);
  }

  const pid_t pid_;
  const int pidfd_;
  std::mutex mu_;
  std::optional<int> code_;  // GUARDED_BY(mu_)
};

}  // namespace

std::shared_ptr<Process> Process::start(const Argv& argv, const std::filesystem::path& output_file) {
  if (argv.empty()) throw std::runtime_error("cannot start a program: empty command line");
  reap_orphans();
  const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + output_file.string() + ": " + std::strerror(errno));
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, fd, 1);
  posix_spawn_file_actions_adddup2(&actions.fa, fd, 2);
  SpawnAttr attr;
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions.fa, &attr.attr, args.data(), environ);
  ::close(fd);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return std::make_shared<PosixProcess>(pid);
}

RunResult run_capture(const Argv& argv, std::optional<std::chrono::milliseconds> timeout,
                      ErrorStream err_mode) {
  RunResult result;
  if (argv.empty()) {
    result.error = "empty command line";
    return result;
  }
  reap_orphans();
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (err_mode == ErrorStream::Capture && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    result.error = std::strerror(errno);
    for (int f : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (f >= 0) ::close(f);
    return result;
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out_pipe[1], 1);
  if (err_mode == ErrorStream::Capture) {
    posix_spawn_file_actions_adddup2(&actions.fa, err_pipe[1], 2);
  } else if (err_mode == ErrorStream::Discard) {
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }
  SpawnAttr attr;
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions.fa, &attr.attr, args.data(), environ);
  ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    result.error = std::strerror(rc);
    return result;
  }
  result.started = true;

  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = err_pipe[0] >= 0 ? 2 : 1;
  if (err_pipe[0] < 0) fds[1].fd = -1;
  char buf[65536];
  while (open_fds > 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int r = ::poll(fds, 2, wait_ms);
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
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  std::optional<int> code;
  if (!result.timed_out) {
    code = wait_until(pid, deadline);
    if (!code) result.timed_out = true;
  }
  if (result.timed_out) {
    // Kill the whole group: a tool that hangs may have children of its own.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    code = wait_until(pid, std::nullopt);
  }
  result.exit_code = code.value_or(-1);
  return result;
}

int run_inherit(const Argv& argv) {
  if (argv.empty()) throw std::runtime_error("cannot start a program: empty command line");
  reap_orphans();
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  // The child stays in our process group: it runs in the foreground on our
  // behalf, so a Ctrl-C at the terminal should stop it along with us.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions.fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return wait_until(pid, std::nullopt).value_or(-1);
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
