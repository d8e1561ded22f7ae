// The POSIX process layer's safety net: the registry of every child that may
// still run, the guardian that ends their trees when this program is gone,
// the reaper of dropped children, and end_all_processes().
#include "util/process_guardian_posix.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace kelmarin {

namespace posix_children {

namespace {

using Clock = std::chrono::steady_clock;
// How often end_all_processes() looks at the trees it waits for.
constexpr std::chrono::milliseconds kEndStep{10};
// How often the reaper looks at dropped children where it cannot sleep on
// their pidfds (systems without pidfd_open).
constexpr std::chrono::milliseconds kReapStep{100};

}  // namespace

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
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

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool group_exists(pid_t pgid) {
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

bool exited_unreaped(pid_t pid) {
  for (;;) {
    siginfo_t info{};  // si_pid stays 0 while it runs
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing of ours to wait for
  }
}

int make_pipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

void close_from(int first) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
#endif
  const long max_fd = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max_fd > 0 && max_fd < 65536 ? max_fd : 65536); ++fd) ::close(static_cast<int>(fd));
}

Mutex& spawn_mutex() {
  static Mutex* mu = new Mutex;
  return *mu;
}

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

namespace {

// ---- the guardian ----------------------------------------------------------
//
// A process forked once per program, before the first child starts, that
// outlives us only to end what we started. It holds the read end of a pipe
// whose only write end is ours (close-on-exec, never inherited): we tell it
// each child's process group as it starts ("+pgid") and as it is gone
// ("-pgid"); when the pipe reports end of file, we are gone, however we
// ended, and it kills every group still listed, the servers a wrapper script
// started included. PR_SET_PDEATHSIG would reach only the direct child (not a
// wrapper's server), and only while the thread that forked it lives.
//
// The guardian is forked from a program with threads, so it runs only
// async-signal-safe calls on memory it was given before the fork.

constexpr int GUARDIAN_MAX_GROUPS = 4096;
// Where the forked guardian keeps its list; untouched by us.
pid_t g_guardian_groups[GUARDIAN_MAX_GROUPS];

[[noreturn]] void guardian_main(int read_fd) noexcept {
  // A session of its own: the terminal's Ctrl-C or hang-up reaches us, not it.
  ::setsid();
#ifdef __linux__
  ::prctl(PR_SET_NAME, "kelmarin-guard", 0, 0, 0);
#endif
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Hold nothing of ours open: not a listening socket, not the terminal, not
  // a pipe whose reader waits for its end (`kelmarin ... | head`).
  if (read_fd != 0) {
    ::dup2(read_fd, 0);
  }
  close_from(1);
  int count = 0;
  for (;;) {
    std::int32_t record = 0;
    const ssize_t n = ::read(0, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;  // end of file: we are gone
    if (record > 0) {
      if (count < GUARDIAN_MAX_GROUPS) g_guardian_groups[count++] = record;
    } else {
      for (int i = 0; i < count; ++i) {
        if (g_guardian_groups[i] == -record) {
          g_guardian_groups[i] = g_guardian_groups[--count];
          break;
        }
      }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-g_guardian_groups[i], SIGKILL);
  ::_exit(0);
}

// The write end of the guardian's pipe, -1 while there is none.
std::atomic<int> g_guardian_fd{-1};

}  // namespace

void ensure_guardian([[maybe_unused]] Registry& r) {
  if (g_guardian_fd.load() >= 0) return;
  int fds[2];
  if (make_pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) guardian_main(fds[0]);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  // Its end comes with ours; it is reaped by the system then, never by us.
  g_guardian_fd.store(fds[1]);
}

int guardian_fd() { return g_guardian_fd.load(); }

void tell_guardian(std::int32_t record) {
  const int fd = g_guardian_fd.load();
  if (fd < 0) return;
  // Four bytes: one atomic write, whichever thread writes.
  for (;;) {
    const ssize_t n = ::write(fd, &record, sizeof record);
    if (n >= 0 || errno != EINTR) return;
  }
}

namespace {

// Reaps dropped children as they end. One thread for the program, started with
// the first orphan and kept; it sleeps on the orphans' pidfds, or looks every
// kReapStep where there are none.
void reaper_loop() {
  Registry& r = registry();
  std::vector<pollfd> fds;
  for (;;) {
    bool any_without_fd = false;
    {
      MutexLock lock(&r.mu);
      while (r.orphans.empty()) r.wake.wait(r.mu);
      std::erase_if(r.orphans, [](const Registry::Orphan& o) {
        int status = 0;
        const pid_t got = ::waitpid(o.pid, &status, WNOHANG);
        const bool gone = got == o.pid || (got < 0 && errno == ECHILD);
        if (gone) close_fd(o.pidfd);
        if (gone && o.ours && !group_exists(o.pid)) tell_guardian(-o.pid);
        return gone;
      });
      if (r.orphans.empty()) continue;
      fds.clear();
      fds.push_back({r.wake_pipe[0], POLLIN, 0});
      for (const auto& o : r.orphans) {
        if (o.pidfd >= 0)
          fds.push_back({o.pidfd, POLLIN, 0});
        else
          any_without_fd = true;
      }
    }
    const int timeout_ms = any_without_fd || fds[0].fd < 0 ? static_cast<int>(kReapStep.count()) : -1;
    ::poll(fds.data(), fds.size(), timeout_ms);
    if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      while (::read(fds[0].fd, buf, sizeof buf) > 0) {
      }
    }
  }
}

}  // namespace

void adopt_orphan(pid_t pid, int pidfd, bool ours) {
  Registry& r = registry();
  MutexLock lock(&r.mu);
  r.orphans.push_back({pid, pidfd, ours});
  if (!r.reaper_running) {
    if (make_pipe(r.wake_pipe) == 0) {
      ::fcntl(r.wake_pipe[0], F_SETFL, O_NONBLOCK);
      ::fcntl(r.wake_pipe[1], F_SETFL, O_NONBLOCK);
    } else {
      r.wake_pipe[0] = r.wake_pipe[1] = -1;
    }
    try {
      // Detached on purpose: it owns nothing that is destroyed at exit, and the
      // program must be able to end while it sleeps.
      std::thread(reaper_loop).detach();
      r.reaper_running = true;
    } catch (...) {
      // No thread to be had: the child stays a zombie until we exit.
    }
  }
  r.wake.notify_one();
  if (r.wake_pipe[1] >= 0) {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(r.wake_pipe[1], &c, 1);
  }
}

namespace {

// Signals every tree the registry knows of; returns whether any may still run.
// With r.mu held: dropped children are reaped only under it, so their
// numbers are still theirs.
bool signal_all_locked(Registry& r, int sig) REQUIRES(r.mu) {
  bool any = false;
  for (Process* p : r.handled) {
    if (!p->tree_alive()) continue;
    any = true;
    sig == SIGKILL ? p->kill() : p->terminate();
  }
  for (const pid_t pid : r.helpers) {
    if (exited_unreaped(pid)) continue;  // its own thread is finishing it
    any = true;
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  }
  for (const auto& o : r.orphans) {
    if (!o.ours) continue;
    if (!group_exists(o.pid) && ::kill(o.pid, 0) != 0) continue;
    any = true;
    if (::kill(-o.pid, sig) != 0) ::kill(o.pid, sig);
  }
  return any;
}

bool any_alive_locked(Registry& r) REQUIRES(r.mu) {
  for (Process* p : r.handled)
    if (p->tree_alive()) return true;
  for (const pid_t pid : r.helpers)
    if (!exited_unreaped(pid)) return true;
  for (const auto& o : r.orphans) {
    if (!o.ours) continue;
    int status = 0;
    if (::waitpid(o.pid, &status, WNOHANG) == 0 || group_exists(o.pid)) return true;
  }
  return false;
}

}  // namespace

}  // namespace posix_children

void end_all_processes(std::chrono::milliseconds grace) noexcept {
  using namespace posix_children;
  Registry& r = registry();
  const auto deadline = Clock::now() + grace;
  {
    MutexLock lock(&r.mu);
    r.ending = true;
    if (!signal_all_locked(r, SIGTERM) || grace <= std::chrono::milliseconds::zero()) return;
  }
  for (;;) {
    {
      MutexLock lock(&r.mu);
      if (!any_alive_locked(r)) return;
      if (Clock::now() >= deadline) {
        signal_all_locked(r, SIGKILL);
        return;
      }
    }
    std::this_thread::sleep_for(posix_children::kEndStep);
  }
}

}  // namespace kelmarin
