// Test helpers for the outside world of GPU detection: environment variables
// set for a scope, and a directory of stand-in GPU tools (see
// fake_gpu_tool_main.cpp for what the stand-in prints).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/process.h"

namespace kelmarin::testing {

// Sets or unsets environment variables of this process for its lifetime and
// restores the previous values when it ends. Not for tests that run threads.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // nothing: unset the variable.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh temporary directory, removed with everything in it when this ends.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A directory holding the stand-in under the names of the given tools
// ("nvidia-smi", "system_profiler", "vulkaninfo"), a state file and a call log.
class FakeGpuTools {
 public:
  FakeGpuTools(const std::filesystem::path& standin, const std::vector<std::string>& tools);

  // Writes the state file the stand-in reads on every run.
  void set_state(const Json& state) const;

  const std::filesystem::path& dir() const { return dir_.path(); }

  // The environment that makes the stand-ins the only GPU tools: PATH holding
  // nothing but their directory, and the stand-in's own variables.
  std::map<std::string, std::optional<std::string>> env() const;

  // One line per tool run so far: the tool's name and its arguments.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
};

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with the given environment changes, capturing both outputs. Fails
// the calling test (through an exception) when the program cannot be started or
// outlives `timeout`.
ToolRun run_with_env(const Argv& argv, const std::map<std::string, std::optional<std::string>>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kelmarin::testing
