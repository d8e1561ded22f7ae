// What the POSIX process layer keeps about its children, shared by the file
// that starts and waits for them (process_posix.cpp) and the one that ends
// them whatever happens (process_guardian_posix.cpp): the registry of every
// child that may still run, the guardian process that kills their groups
// when this program is gone, and the reaper of children whose handle was
// dropped while they ran. Nothing outside util/process_*_posix.cpp includes
// this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <vector>

#include "util/mutex.h"
#include "util/process.h"

namespace kelmarin::posix_children {

// ---- children's numbers ------------------------------------------------------

// A waitpid status as an exit code: minus the signal number for a signal.
int decode_status(int status);

// A pidfd for our child `pid` (close-on-exec), -1 where there is none.
int open_pidfd(pid_t pid);

// Closes `fd` unless it is -1.
void close_fd(int fd);

// Whether any process is left in the group `pgid`. While one is, the kernel
// does not hand that number out again, so signalling the group reaches only
// what our child started.
bool group_exists(pid_t pgid);

// Whether our child `pid` has ended, without reaping it: its number stays
// its own (and its group's) until someone waits for it.
bool exited_unreaped(pid_t pid);

// A pipe whose ends no child inherits. Linux creates them close-on-exec at
// once; elsewhere the flag is set under the spawn lock, which every start
// takes, so no child can be spawned between the two steps. 0 or -1.
int make_pipe(int fds[2]);

// Closes every descriptor from `first` up. Async-signal-safe: a child forked
// from a program with threads calls it.
void close_from(int first) noexcept;

// Taken around every spawn (see make_pipe).
Mutex& spawn_mutex();

// ---- the registry ------------------------------------------------------------

// Every child started by Process::start that may still run. Allocated once and
// never destroyed: the reaper thread and a thread still busy at the program's
// exit may use it while static objects are being torn down.
struct Registry {
  Mutex mu;
  CondVar wake;                               // new orphans for the reaper
  std::set<Process*> handled GUARDED_BY(mu);  // children with a live handle
  // Roots of run_capture() and run_inherit() children, unreaped while listed:
  // they leave the list and are reaped under mu, so a listed number is theirs.
  std::set<pid_t> helpers GUARDED_BY(mu);
  struct Orphan {
    pid_t pid;
    int pidfd;  // -1 where there is none
    bool ours;  // false: started detached, only to be reaped, never signalled
  };
  std::vector<Orphan> orphans GUARDED_BY(mu);  // handles dropped while running
  bool reaper_running GUARDED_BY(mu) = false;
  bool ending GUARDED_BY(mu) = false;  // end_all_processes() has run
  // Interrupts the reaper's poll() for new orphans; made with the reaper.
  int wake_pipe[2] GUARDED_BY(mu) = {-1, -1};
};

Registry& registry();

// ---- the guardian ------------------------------------------------------------

// Starts the guardian unless it runs. One start at a time: `r`, the
// registry, is locked.
void ensure_guardian(Registry& r) REQUIRES(r.mu);

// Tells the guardian a group to kill when we are gone (`pgid`) or one that is
// gone (`-pgid`). Does nothing without a guardian. Safe from any thread.
void tell_guardian(std::int32_t record);

// The write end of the guardian's pipe, -1 while there is none. A child we
// start writes its own group to it (as tell_guardian would) before its
// program runs, so no moment is left in which we could die and leave it
// unknown; the descriptor closes with the child's exec.
int guardian_fd();

// ---- the reaper --------------------------------------------------------------

// Hands a child whose handle is dropped while it may run to the reaper, which
// reaps it as it ends and closes `pidfd` (-1: none). `ours`: a tree of ours,
// signalled by end_all_processes(); false for a detached program.
void adopt_orphan(pid_t pid, int pidfd, bool ours = true);

}  // namespace kelmarin::posix_children
