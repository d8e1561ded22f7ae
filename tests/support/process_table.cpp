#include "support/process_table.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace kelmarin::testing {

namespace {

namespace fs = std::filesystem;

struct Stat {
  char state = '?';
  int ppid = 0;
};

std::optional<Stat> read_stat(const fs::path& dir) {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  Stat s;
  rest >> s.state >> s.ppid;
  return s;
}

template <class Visit>
void each_process(Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    if (const auto st = read_stat(it->path())) visit(pid, it->path(), *st);
  }
}

}  // namespace

static bool is_guardian(const fs::path& dir) {
  std::ifstream in(dir / "comm");
  std::string comm;
  std::getline(in, comm);
  return comm == "kelmarin-guard";
}

static std::vector<int> with_arg(const std::string& marker, bool guardians) {
  std::vector<int> out;
  each_process([&](int pid, const fs::path& dir, const Stat& st) {
    if (st.state == 'Z' || is_guardian(dir) != guardians) return;
    std::ifstream in(dir / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (arg.find(marker) != std::string::npos) {
        out.push_back(pid);
        return;
      }
    }
  });
  return out;
}

std::vector<int> pids_with_arg(const std::string& marker) { return with_arg(marker, false); }

std::vector<int> guardians_with_arg(const std::string& marker) { return with_arg(marker, true); }

std::vector<int> zombie_children() {
  std::vector<int> out;
  const int self = ::getpid();
  each_process([&](int pid, const fs::path&, const Stat& st) {
    if (st.state == 'Z' && st.ppid == self) out.push_back(pid);
  });
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelmarin::testing
