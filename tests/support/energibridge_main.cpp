// A stand-in for the EnergiBridge tool (`energibridge`), for tests. POSIX only.
//
// Command lines accepted (anything else: a message and exit status 2):
//   energibridge --version
//       prints "energibridge 0.0.7" and a newline
//   energibridge [--summary] -o CSV -- COMMAND [ARGS...]
//       runs COMMAND with our standard input, output and error, samples a
//       simulated energy counter while it runs and writes CSV: a header line,
//       then one row per sample in time order, every 100 ms from just before the
//       start until just after the end (at least 2 rows, the last one later than
//       the first by at least a millisecond). Columns:
//         Delta            ms since the previous sample (0 in the first row)
//         Time             Unix time in ms
//         CPU_USAGE_0      a percentage
//         CPU_ENERGY (J)   cumulative joules: 1000 J at the first sample, then
//                          rising by the simulated power
//       With --summary it then prints a summary line on standard output. Exits
//       with COMMAND's status (128 + the signal's number when a signal ended it,
//       127 when it cannot be started).
//
// Test knobs (environment variables):
//   FAKE_EB_WATTS           simulated power in W (default 10)
//   FAKE_EB_DRAM            "1": add a "DRAM_ENERGY (J)" column after the CPU one
//   FAKE_EB_FAIL            "1": like a machine without readable counters: an
//                           error on standard error and exit 1, before running
//                           anything or writing the CSV file
//   FAKE_EB_ROWS_ONE        "1": write a single data row, after the command ends
//   FAKE_EB_BROKEN          "1": name the energy column "PACKAGE_ENERGY (J)", so
//                           the file has no usable CPU column
//   FAKE_EB_VERSION         replaces the text --version prints on standard
//                           output (printed as it is, no newline added)
//   FAKE_EB_VERSION_STDERR  text --version prints on standard error after that
//   FAKE_EB_LOG             file to which every run appends one line: its
//                           arguments joined by single blanks
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

extern char** environ;

namespace {

using Clock = std::chrono::system_clock;

constexpr std::chrono::milliseconds SAMPLE_INTERVAL{100};
constexpr std::chrono::milliseconds WAIT_STEP{5};
constexpr double START_JOULES = 1000.0;

bool knob(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "1";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

int usage(const std::string& why) {
  std::cerr << "energibridge: " << why << "\n";
  return 2;
}

class CsvWriter {
 public:
  CsvWriter(const std::string& path, double watts, bool dram, bool broken)
      : out_(path, std::ios::trunc), watts_(watts), dram_(dram) {
    out_ << "Delta,Time,CPU_USAGE_0," << (broken ? "PACKAGE_ENERGY (J)" : "CPU_ENERGY (J)")
         << (dram ? ",DRAM_ENERGY (J)" : "") << "\n";
    out_.flush();
  }

  bool ok() const { return static_cast<bool>(out_); }

  void sample(std::int64_t ms) {
    if (!first_) first_ = ms;
    const double seconds = static_cast<double>(ms - *first_) / 1000.0;
    const double joules = START_JOULES + watts_ * seconds;
    out_ << (last_ ? ms - *last_ : 0) << "," << ms << ",12.5," << kelmarin::format_real(joules);
    if (dram_) out_ << "," << kelmarin::format_real(0.4 * seconds);
    out_ << "\n";
    out_.flush();
    last_ = ms;
  }

  // A time stamp after the last sample's, waiting for the clock when needed.
  std::int64_t next_ms() const {
    std::int64_t ms = now_ms();
    while (last_ && ms <= *last_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ms = now_ms();
    }
    return ms;
  }

  double joules() const { return last_ ? watts_ * static_cast<double>(*last_ - *first_) / 1000.0 : 0.0; }
  double seconds() const { return last_ ? static_cast<double>(*last_ - *first_) / 1000.0 : 0.0; }

 private:
  std::ofstream out_;
  double watts_;
  bool dram_;
  std::optional<std::int64_t> first_;
  std::optional<std::int64_t> last_;
};

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);

  if (const char* log = std::getenv("FAKE_EB_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << "\n";
  }

  if (args == std::vector<std::string>{"--version"}) {
    const char* text = std::getenv("FAKE_EB_VERSION");
    std::cout << (text ? text : "energibridge 0.0.7\n") << std::flush;
    if (const char* err = std::getenv("FAKE_EB_VERSION_STDERR")) std::cerr << err;
    return 0;
  }

  bool summary = false;
  std::string csv_path;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--summary") {
      summary = true;
    } else if ((args[i] == "-o" || args[i] == "--output") && i + 1 < args.size()) {
      csv_path = args[++i];
    } else {
      return usage("unexpected argument: " + args[i]);
    }
  }
  if (csv_path.empty()) return usage("no output file (-o)");
  if (i + 1 >= args.size()) return usage("no command after --");
  std::vector<char*> command;
  for (std::size_t k = i + 1; k < args.size(); ++k) command.push_back(const_cast<char*>(args[k].c_str()));
  command.push_back(nullptr);

  if (knob("FAKE_EB_FAIL")) {
    std::cerr << "Error: cannot read the energy counters (is the msr module loaded?)\n";
    return 1;
  }

  const char* watts_text = std::getenv("FAKE_EB_WATTS");
  const double watts = watts_text ? std::strtod(watts_text, nullptr) : 10.0;
  const bool one_row = knob("FAKE_EB_ROWS_ONE");
  CsvWriter csv(csv_path, watts, knob("FAKE_EB_DRAM"), knob("FAKE_EB_BROKEN"));
  if (!csv.ok()) return usage("cannot write " + csv_path);

  if (!one_row) csv.sample(now_ms());
  pid_t pid = 0;
  if (::posix_spawnp(&pid, command[0], nullptr, nullptr, command.data(), environ) != 0) {
    std::cerr << "energibridge: cannot start " << command[0] << "\n";
    return 127;
  }
  auto next_sample = Clock::now() + SAMPLE_INTERVAL;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return 1;
    if (Clock::now() >= next_sample) {
      if (!one_row) csv.sample(csv.next_ms());
      next_sample += SAMPLE_INTERVAL;
    }
    std::this_thread::sleep_for(WAIT_STEP);
  }
  csv.sample(csv.next_ms());

  if (summary) {
    std::cout << "Energy consumption in joules: " << kelmarin::format_real(csv.joules()) << " for "
              << kelmarin::format_real(csv.seconds()) << " sec of execution.\n";
  }
  return exit_status(status);
}
