// A program of ours run as a user runs it, watched while it runs: its joined
// standard output and error read as they grow, signals sent to it as a
// terminal or a service manager would.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/process.h"

namespace kelmarin::testing {

class RunningProgram {
 public:
  // Starts `argv` with the environment changes `env` (nothing: unset).
  RunningProgram(const Argv& argv, const std::map<std::string, std::optional<std::string>>& env);
  // Kills whatever of it still runs.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Everything it wrote so far, standard output and error joined.
  std::string output() const;

  // Waits until its output holds `text`; false when it ended or `limit`
  // passed first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Sends `sig` to the program itself (not to its children: a Ctrl-C at a
  // terminal reaches only the foreground program, as ours runs its servers in
  // groups of their own).
  void signal(int sig);

  // Waits up to `limit` for it to end; its exit status, or nothing.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

  int pid() const { return proc_->pid(); }

 private:
  std::filesystem::path out_;
  ProcessPtr proc_;
};

}  // namespace kelmarin::testing
