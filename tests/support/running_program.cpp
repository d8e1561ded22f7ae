#include "support/running_program.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/fake_gpu.h"
#include "util/host.h"

namespace kelmarin::testing {

RunningProgram::RunningProgram(const Argv& argv, const std::map<std::string, std::optional<std::string>>& env)
    : out_(make_temp_file("running-program-", ".out")) {
  ScopedEnv scoped;
  for (const auto& [name, value] : env) scoped.set(name, value);
  proc_ = Process::start(argv, out_);
}

RunningProgram::~RunningProgram() {
  if (proc_) proc_->stop(std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove(out_, ec);
}

std::string RunningProgram::output() const {
  std::ifstream in(out_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool RunningProgram::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (proc_->poll() || std::chrono::steady_clock::now() >= deadline) {
      return output().find(text) != std::string::npos;
    }
    proc_->wait_for_output(std::chrono::milliseconds(100));
  }
}

void RunningProgram::signal(int sig) { ::kill(proc_->pid(), sig); }

std::optional<int> RunningProgram::wait(std::chrono::milliseconds limit) { return proc_->wait(limit); }

}  // namespace kelmarin::testing
