// One simulated GPU shared by every stand-in llama-server that runs at once:
// a ledger folder where each server that loaded onto the GPU records the MiB
// it holds, in a file named by its process id ("{pid}.mib"). The memory a
// server holds is free again as soon as the server has ended, however it
// ended: an entry whose process is gone or is a zombie does not count (a
// SIGKILLed server leaves its file behind), as a GPU driver frees a dead
// process's memory before anybody reaps it.
//
// Taking memory checks and records under an exclusive lock on the folder's
// ".lock" file, so two loads at once cannot both take the last MiB; reading
// takes a shared lock. Linux only (/proc), as the tests that use it.
#pragma once

#include <filesystem>
#include <optional>

#include "util/json.h"

namespace kelmarin::testing {

class GpuLedger {
 public:
  // Creates the folder when it is missing.
  explicit GpuLedger(std::filesystem::path dir);

  // The MiB the live servers hold, `except`'s entry not counted.
  double used_mib(int except = 0) const;

  // Records `mib` for `pid` when the card's `capacity_mib` less what the other
  // live servers hold leaves room for it, and returns nothing; else records
  // nothing and returns the MiB that were free. Entries of ended processes
  // are removed on the way.
  std::optional<double> take(int pid, double mib, double capacity_mib) const;

  // Removes `pid`'s entry; nothing when it has none.
  void release(int pid) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The ledger a fake GPU state (fake_gpu_tool_main.cpp) shares through its
// "shared" entry, a folder relative to the state file's, or nothing. A state
// of several cards ("gpus") shares none.
std::optional<GpuLedger> shared_ledger(const Json& state, const std::filesystem::path& state_file);

// What the shared card has free while no stand-in holds any of it: the
// state's "free_mib" when given (memory others hold), else its "total_mib";
// 0 without either.
double shared_capacity_mib(const Json& state);

// Whether the process `pid` runs: it exists and has not ended (a zombie has).
bool process_runs(int pid);

}  // namespace kelmarin::testing
