// Child processes, started from an argument list without a shell.
//
// This is the only place that knows how a platform starts, watches and stops a
// process: process_posix.cpp for Linux and macOS, process_win32.cpp for Windows.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmarin {

using Argv = std::vector<std::string>;

// What becomes of a child's standard error in run_capture().
enum class ErrorStream { Capture, Inherit, Discard };

struct RunResult {
  bool started = false;    // false: the program could not be started (see error)
  bool timed_out = false;  // the time limit passed; the child was killed
  int exit_code = -1;      // minus the signal number when a signal ended it
  std::string out;         // standard output, raw bytes
  std::string err;         // standard error, when captured
  std::string error;       // why it could not be started
};

// Runs `argv` to completion and captures its standard output (and its standard
// error as `err_mode` says). Standard input is empty. With a time limit, a child
// still running at the deadline is killed, with its process group, and the
// result says timed_out. Never throws for failures of the child; a program that
// cannot be started gives started == false.
// Safe to call from any thread.
RunResult run_capture(const Argv& argv, std::optional<std::chrono::milliseconds> timeout,
                      ErrorStream err_mode = ErrorStream::Capture);

// Runs `argv` to completion with its standard output and standard error going
// to ours (standard input is empty) and returns its exit code (minus the signal
// number when a signal ended it). No time limit: it waits as long as the child
// runs. Flush our own buffered output first if its order matters. Throws
// std::runtime_error("cannot start {program}: {reason}") when the program cannot
// be started. Blocks the calling thread; safe to call from any thread.
int run_inherit(const Argv& argv);

// The full path of `name` on the executable search path (PATH), or nothing.
// A name that contains a directory separator is returned as it is when it names
// an executable file.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The id of the running process.
int current_process_id();

// True while a process with this id exists (also one of another user, or one
// that has ended but not yet been reaped). False for ids that are not positive.
// Sensing only: an id may be reused once its process is gone.
bool process_alive(int pid);

// A running child whose standard output and standard error are joined into one
// file. Owned through std::shared_ptr so that a server handle can be passed from
// the launcher to a front end and a watchdog.
//
// Thread safety: every member may be called from several threads at once; a
// thread blocked in wait() does not block poll() or terminate() on another.
class Process {
 public:
  // Starts `argv` with standard input from the null device and standard output
  // and standard error appended to `output_file` (created when missing). The
  // child gets a process group of its own, so a Ctrl-C at the terminal reaches
  // only us and we decide what to do with it.
  // Throws std::runtime_error("cannot start {program}: {reason}") when the
  // program cannot be started (missing, not executable).
  static std::shared_ptr<Process> start(const Argv& argv, const std::filesystem::path& output_file);

  virtual ~Process() = default;

  virtual int pid() const = 0;

  // The exit code once the process has ended (minus the signal number when a
  // signal ended it), else nothing. Never blocks.
  virtual std::optional<int> poll() = 0;

  // Waits until the process ends or `timeout` passes (no timeout: forever) and
  // returns poll(). Returns at once, without sleeping on, when the process ends.
  virtual std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;

  // Asks the process to end (SIGTERM on POSIX). Does nothing once it has ended.
  virtual void terminate() = 0;

  // Ends the process at once (SIGKILL on POSIX). Does nothing once it has ended.
  virtual void kill() = 0;

  // Same as poll(); named for readers of a finished process.
  std::optional<int> exit_code() { return poll(); }
};

using ProcessPtr = std::shared_ptr<Process>;

}  // namespace kelmarin
