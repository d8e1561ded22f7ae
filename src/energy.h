// Measured power of the CPU package and of an NVIDIA GPU, for the record only.
//
// The CPU figure is the average power over a sample window, from the processor's
// RAPL energy counters as the outside tool EnergiBridge (`energibridge`) reads
// them: the tool wraps a command, samples the counters while it runs and writes
// one CSV row per sample. The GPU figure is nvidia-smi's instant power draw.
// Nothing in the program acts on these figures.
//
// Errors: sensing never fails. Every function here turns a missing tool, a tool
// that cannot start, fails, hangs or writes what does not parse into its "no
// measurement" value (nothing, false, "unknown") and prints nothing: the outside
// programs' output is captured and dropped. The one exception is
// EnergyProbe::read(), which throws rather than return a figure it did not
// measure. Nothing here estimates.
// Files: the tool's CSV files stay where they were written, in the temporary
// directory by default; nothing here removes them.
// Threads: no shared state; safe from any thread. Each call blocks its caller
// while the outside program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core.h"
#include "util/json.h"

namespace kelmarin {

// Time limit of one wrapped command under the tool; a run past it is killed and
// gives no reading.
inline constexpr std::chrono::seconds ENERGY_MEASURE_TIMEOUT{900};

// Time limit of the tool's version query and of nvidia-smi's power query.
inline constexpr std::chrono::seconds ENERGY_QUERY_TIMEOUT{10};

// The figures of one CSV file of the tool. The energy, power and duration are
// rounded to 2 decimals; the power is computed before rounding.
struct EnergyFigures {
  double joules_total = 0.0;  // energy over the window, J
  double watts_avg = 0.0;     // joules_total / duration_s, W
  double duration_s = 0.0;    // length of the window, s
  std::int64_t samples = 0;   // data rows of the file
  std::string scope;          // "cpu+dram (RAPL)" or "cpu package (RAPL)"
};

// One measurement of a wrapped command.
struct EnergyReading {
  std::string source = "measured";
  std::string tool;  // "energibridge {version word}"
  double joules_total = 0.0;
  double watts_avg = 0.0;
  double duration_s = 0.0;
  std::int64_t samples = 0;
  std::string scope;
  std::filesystem::path csv;  // the file the figures were read from, left in place
  int wrapped_exit = 0;       // the tool's exit status; a reading exists only for 0
};

// Keys in this order: source, tool, joules_total, watts_avg, duration_s,
// samples, scope, csv, wrapped_exit.
Json to_json(const EnergyReading& reading);

// The tool: $QUINDLE_ENERGIBRIDGE when set and not empty, else `energibridge`
// on the search path; given only when something exists at that path. A variable
// that names a missing path gives nothing, without a look at the search path.
std::optional<std::filesystem::path> find_energibridge();

// Runs `tool --summary -o {csv} -- {command...}` (the tool nothing: found with
// find_energibridge()) and reads the figures of the CSV file it writes. The
// default CSV file is energy_{Unix seconds}.csv in the temporary directory,
// created here beforehand so that nobody else's file or link is written through;
// when that name is already taken (a second measurement in the same second) the
// file gets a numbered name beside it, energy_{seconds}-{n}.csv, so an earlier
// reading's file keeps its figures.
// Nothing when there is no tool, the run cannot start, passes
// ENERGY_MEASURE_TIMEOUT, ends with a non-zero status or leaves output that is
// not UTF-8 text, or the file has no figures. Blocks while the command runs.
std::optional<EnergyReading> measure(const std::vector<std::string>& command,
                                     const std::optional<std::filesystem::path>& tool = std::nullopt,
                                     const std::optional<std::filesystem::path>& csv_path = std::nullopt);

// Reads the tool's CSV file: a header line, then one row per sample in time
// order, with standard CSV quoting. The energy column is the first whose name,
// trimmed of white space, is "CPU_ENERGY (J)" (cumulative joules, a real); the
// time column is named exactly "Time" (milliseconds, a whole number). Energy is
// the last row's value minus the first row's, duration the same of Time / 1000.
// The scope names the memory when any column name contains "DRAM".
// Nothing when the file cannot be read or parsed, has no such columns, fewer
// than 2 data rows, a first or last row too short or holding a value that is not
// a finite number, an energy below 0 (a counter that wrapped or was reset) or a
// duration of 0 or less.
std::optional<EnergyFigures> parse_csv(const std::filesystem::path& path);

// The last word of `tool --version` (standard output, then standard error),
// or "unknown" when the run fails, ends with a non-zero status, passes
// ENERGY_QUERY_TIMEOUT, prints nothing or prints what is not UTF-8 text.
std::string version(const std::filesystem::path& tool);

// The command that makes the probe's sample window: about one second of doing
// nothing ("ping -n 2 127.0.0.1" on Windows, "sleep 1" elsewhere).
std::vector<std::string> energy_probe_command();

// True when the tool (nothing: find_energibridge()) gives a reading for
// energy_probe_command() on this machine. Takes about a second.
bool functional(const std::optional<std::filesystem::path>& tool = std::nullopt);

// The first GPU's power draw in W from `nvidia-smi --query-gpu=power.draw
// --format=csv,noheader,nounits`, or nothing when nvidia-smi is missing, fails,
// passes ENERGY_QUERY_TIMEOUT or answers with anything but a number ("[N/A]").
std::optional<double> gpu_power_w();

// Average CPU-package power over the probe's sample window, as a sensor named
// "cpu_power" in W. Callers ask available() first; a reading can still fail.
class EnergyProbe : public Probe {
 public:
  // Looks for the tool with find_energibridge() and keeps what it found.
  EnergyProbe();

  // functional() with the tool found afresh; needs no probe object.
  static bool available();

  std::string name() const override { return "cpu_power"; }

  // One measurement of energy_probe_command() with the tool found at
  // construction (found afresh when there was none): its watts_avg, unit "W",
  // source "measured". Throws std::runtime_error("energy measurement unavailable
  // (this probe must not estimate)") when there is no reading, instead of
  // returning a figure that was not measured.
  Measurement read() override;

 private:
  std::optional<std::filesystem::path> tool_;
};

}  // namespace kelmarin
