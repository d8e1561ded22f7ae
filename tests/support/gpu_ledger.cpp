#include "support/gpu_ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/process.h"

namespace kelmarin::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* ENTRY_SUFFIX = ".mib";

// flock on the ledger's lock file for this object's life.
class LedgerLock {
 public:
  LedgerLock(const fs::path& dir, int how) {
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the GPU ledger's lock");
    while (::flock(fd_, how) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw std::system_error(errno, std::generic_category(), "cannot lock the GPU ledger");
      }
    }
  }
  ~LedgerLock() { ::close(fd_); }  // closing releases the lock
  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;

 private:
  int fd_ = -1;
};

// The pid an entry's file name gives; 0 for any other file.
int entry_pid(const fs::path& file) {
  if (file.extension() != ENTRY_SUFFIX) return 0;
  try {
    std::size_t used = 0;
    const std::string stem = file.stem().string();
    const int pid = std::stoi(stem, &used);
    return used == stem.size() ? pid : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Sums the live entries but `except`'s; with `prune`, removes the dead ones.
double sum_live(const fs::path& dir, int except, bool prune) {
  double sum = 0.0;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(dir, ec)) {
    const int pid = entry_pid(file.path());
    if (pid <= 0 || pid == except) continue;
    if (!process_runs(pid)) {
      if (prune) fs::remove(file.path(), ec);
      continue;
    }
    double mib = 0.0;
    if (std::ifstream in(file.path()); in >> mib) sum += mib;
  }
  return sum;
}

}  // namespace

std::optional<GpuLedger> shared_ledger(const Json& state, const fs::path& state_file) {
  if (!state.is_object() || !state.contains("shared") || state.contains("gpus")) return std::nullopt;
  return GpuLedger(state_file.parent_path() / state.at("shared").get<std::string>());
}

double shared_capacity_mib(const Json& state) {
  for (const char* key : {"free_mib", "total_mib"})
    if (state.contains(key) && state.at(key).is_number()) return state.at(key).get<double>();
  return 0.0;
}

bool process_runs(int pid) {
  if (!process_alive(pid)) return false;
  // The state is the first field after the command name's closing ")".
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || (stat[close + 2] != 'Z' && stat[close + 2] != 'X');
}

GpuLedger::GpuLedger(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

double GpuLedger::used_mib(int except) const {
  const LedgerLock lock(dir_, LOCK_SH);
  return sum_live(dir_, except, false);
}

std::optional<double> GpuLedger::take(int pid, double mib, double capacity_mib) const {
  const LedgerLock lock(dir_, LOCK_EX);
  const double free = capacity_mib - sum_live(dir_, pid, true);
  if (mib > free) return free;
  const fs::path entry = dir_ / (std::to_string(pid) + ENTRY_SUFFIX);
  const fs::path tmp = dir_ / (std::to_string(pid) + ".tmp");
  {
    std::ofstream out(tmp);
    out << mib << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write the GPU ledger entry " + tmp.string());
  }
  fs::rename(tmp, entry);
  return std::nullopt;
}

void GpuLedger::release(int pid) const {
  const LedgerLock lock(dir_, LOCK_EX);
  std::error_code ec;
  fs::remove(dir_ / (std::to_string(pid) + ENTRY_SUFFIX), ec);
}

}  // namespace kelmarin::testing
