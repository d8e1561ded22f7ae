#include "fake_gpu.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kelmarin::testing {

namespace fs = std::filesystem;

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
  return *this;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    const fs::path p = fs::temp_directory_path() / ("kelmarin-test-" + std::to_string(rd()));
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

FakeGpuTools::FakeGpuTools(const fs::path& standin, const std::vector<std::string>& tools) {
  if (!fs::exists(standin)) throw std::runtime_error("stand-in not built: " + standin.string());
  for (const auto& tool : tools) fs::create_symlink(standin, dir() / tool);
  set_state(Json::object());
}

void FakeGpuTools::set_state(const Json& state) const {
  const fs::path tmp = dir() / "state.json.tmp";
  std::ofstream(tmp) << dump_json(state);
  fs::rename(tmp, dir() / "state.json");
}

std::map<std::string, std::optional<std::string>> FakeGpuTools::env() const {
  return {{"PATH", dir().string()},
          {"FAKE_GPU_STATE", (dir() / "state.json").string()},
          {"FAKE_GPU_LOG", (dir() / "calls.log").string()}};
}

std::vector<std::string> FakeGpuTools::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(dir() / "calls.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ToolRun run_with_env(const Argv& argv, const std::map<std::string, std::optional<std::string>>& env,
                     std::chrono::milliseconds timeout) {
  ScopedEnv scoped;
  for (const auto& [name, value] : env) scoped.set(name, value);
  const RunResult r = run_capture(argv, timeout, ErrorStream::Capture);
  if (!r.started) throw std::runtime_error("cannot start " + argv.at(0) + ": " + r.error);
  if (r.timed_out) throw std::runtime_error(argv.at(0) + " did not end in time");
  return {r.exit_code, r.out, r.err};
}

}  // namespace kelmarin::testing
