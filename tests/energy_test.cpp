#include "energy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/fake_gpu.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using testing::FakeGpuTools;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kEnergibridge = fs::path(KELMARIN_STANDIN_DIR) / "energibridge";
// Compared word for word with the exception text from EnergyProbe::read(), so rewording that
// message means changing this constant as well.
const char* const kUnavailable = "energy measurement unavailable (this probe must not estimate)";

// Truncates, so a table test can reuse one path and the file holds just the current case. Binary
// mode keeps the CRLF bytes as given. The stream closes on return, so the text is on disk before
// parse_csv opens the file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whole seconds, the same unit as the number in a default CSV name, so the two can be compared
// directly.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Everything this process writes to its standard output and standard error
// while it lives, children that inherit them included.
class OutputCapture {
 public:
  // GoogleTest allows one capture per stream at a time, so two of these objects must not be alive
  // together.
  OutputCapture() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  // A failed ASSERT leaves the test before take() is reached. Ending the capture here lets the
  // next test start its own.
  ~OutputCapture() {
    if (!taken_) take();
  }
  // To be called once. The flag is set first so that the destructor does not end the capture a
  // second time. Standard output comes before standard error in the result, whatever order they
  // were written in.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// ---- the CSV file ------------------------------------------------------------

void expect_figures(const std::optional<EnergyFigures>& got, const EnergyFigures& want) {
  // ASSERT leaves this helper only, not the calling test. That is enough to protect the
  // dereferences below, and the caller's loop goes on with its next case.
  ASSERT_TRUE(got.has_value());
  // Exact comparison of doubles works here because the expected figures have at most two decimals
  // and the parser rounds to two.
  EXPECT_EQ(got->joules_total, want.joules_total);
  EXPECT_EQ(got->watts_avg, want.watts_avg);
  EXPECT_EQ(got->duration_s, want.duration_s);
  EXPECT_EQ(got->samples, want.samples);
  EXPECT_EQ(got->scope, want.scope);
}

// Energy is the last row minus the first, time is the same difference in milliseconds, and power
// is their quotient. In the first case 130.0 - 100.0 gives 30 J and 3000 - 1000 ms gives 2 s,
// hence 15 W. The middle row's 9999.5 changes nothing but the sample count of 3.
TEST(EnergyCsv, FiguresFromTheFirstAndLastRows) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    EnergyFigures want;
  };
  // The rounding case fixes the order of steps: 2.004 J over 0.333 s is 6.018 W, shown as 6.02,
  // whereas dividing the rounded 2.0 by 0.33 would show 6.06. With two energy columns of one name,
  // the first gives 1 J and the second would have given 800 J. Blank lines are not samples, so the
  // CRLF case counts 2.
  const Case cases[] = {
      {"middle rows do not count",
       "Delta,Time,CPU_ENERGY (J)\n0,1000,100.0\n100,1100,9999.5\n1900,3000,130.0\n",
       {30.0, 15.0, 2.0, 3, "cpu package (RAPL)"}},
      {"a DRAM column sets the scope; the figures stay the CPU's",
       "Time,DRAM_ENERGY (J),CPU_ENERGY (J)\n1700000000000,5000.0,10.0\n1700000002000,9000.0,30.0\n",
       {20.0, 10.0, 2.0, 2, "cpu+dram (RAPL)"}},
      {"a padded energy header is found",
       "Time, CPU_ENERGY (J) ,Other\n0,1.0,7\n1000,6.0,7\n",
       {5.0, 5.0, 1.0, 2, "cpu package (RAPL)"}},
      {"a quoted padded energy header is found",
       "\"Time\",\" CPU_ENERGY (J)\"\n0,1.0\n1000,6.0\n",
       {5.0, 5.0, 1.0, 2, "cpu package (RAPL)"}},
      {"a quoted name with a comma stays one column",
       "\"CPU_POWER (W), avg\",Time,CPU_ENERGY (J)\n\"3,5\",0,\"2.0\"\n\"4,5\",\"500\",4.0\n",
       {2.0, 4.0, 0.5, 2, "cpu package (RAPL)"}},
      {"the first energy column in header order",
       "Time,CPU_ENERGY (J),CPU_ENERGY (J)\n0,0,100\n1000,1,900\n",
       {1.0, 1.0, 1.0, 2, "cpu package (RAPL)"}},
      {"rounded to 2 decimals, the power from the unrounded figures",
       "Time,CPU_ENERGY (J)\n0,0\n333,2.004\n",
       {2.0, 6.02, 0.33, 2, "cpu package (RAPL)"}},
      {"CRLF lines, blank lines and blanks around numbers",
       "Time,CPU_ENERGY (J)\r\n 0 ,  1.5\r\n\r\n+1500,+4.5 \r\n\r\n",
       {3.0, 2.0, 1.5, 2, "cpu package (RAPL)"}},
      {"no newline at the end; a zero energy is a figure",
       "Time,CPU_ENERGY (J)\n0,7.25\n250,7.25",
       {0.0, 0.0, 0.25, 2, "cpu package (RAPL)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.path() / "e.csv", c.text);
    expect_figures(parse_csv(dir.path() / "e.csv"), c.want);
  }
}

// The counterpart of the test above: one defect is enough to lose the whole result, and the answer
// is an empty optional, not partial figures or an exception.
TEST(EnergyCsv, NoFiguresFromFilesThatDoNotHoldThem) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string text;
  };
  // Equal times would mean dividing by zero. The last case has times about 1.8e19 apart, twice
  // what a signed 64-bit integer holds, so a plain subtraction would overflow. A blank before Time
  // makes it another column, although padding around the energy header is accepted.
  const Case cases[] = {
      {"one data row", "Time,CPU_ENERGY (J)\n0,1.0\n"},
      {"a header only", "Time,CPU_ENERGY (J)\n"},
      {"an empty file", ""},
      {"a counter that went backwards", "Time,CPU_ENERGY (J)\n0,500.0\n1000,3.0\n"},
      {"equal first and last times", "Time,CPU_ENERGY (J)\n1000,1.0\n1000,2.0\n"},
      {"time running backwards", "Time,CPU_ENERGY (J)\n2000,1.0\n1000,2.0\n"},
      {"no CPU energy column", "Time,PACKAGE_ENERGY (J)\n0,1.0\n1000,2.0\n"},
      {"no Time column", "Delta,CPU_ENERGY (J)\n0,1.0\n1000,2.0\n"},
      {"a Time column by another name", " Time,CPU_ENERGY (J)\n0,1.0\n1000,2.0\n"},
      {"an energy that is not a number", "Time,CPU_ENERGY (J)\n0,1.0\n1000,lots\n"},
      {"an energy that is not finite", "Time,CPU_ENERGY (J)\n0,1.0\n1000,inf\n"},
      {"a time that is not whole", "Time,CPU_ENERGY (J)\n0,1.0\n1000.5,2.0\n"},
      {"an empty time", "Time,CPU_ENERGY (J)\n,1.0\n1000,2.0\n"},
      {"a last row too short", "Time,Delta,CPU_ENERGY (J)\n0,0,1.0\n1000,1000\n"},
      {"a first row too short", "Time,CPU_ENERGY (J)\n0\n1000,2.0\n"},
      {"an unterminated quote", "Time,CPU_ENERGY (J)\n0,1.0\n1000,\"2.0\n"},
      {"times whose difference leaves the 64-bit range",
       "Time,CPU_ENERGY (J)\n-9223372036854775807,1.0\n9223372036854775807,2.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir.path() / "e.csv", c.text);
    EXPECT_FALSE(parse_csv(dir.path() / "e.csv").has_value());
  }
  // A missing file and a directory in place of a file are ordinary empty results too.
  EXPECT_FALSE(parse_csv(dir.path() / "missing.csv").has_value());
  EXPECT_FALSE(parse_csv(dir.path()).has_value());
}

// Compares the whole text, so key order and number format are both fixed: a whole double keeps its
// fraction, as in 24.0. The test sets neither source nor wrapped_exit, yet both must appear with
// the values of a successful reading.
TEST(EnergyReadingJson, KeysInTheirOrder) {
  EnergyReading r;
  r.tool = "energibridge 0.0.7";
  r.joules_total = 24.0;
  r.watts_avg = 12.35;
  r.duration_s = 1.94;
  r.samples = 11;
  r.scope = "cpu package (RAPL)";
  r.csv = "/tmp/energy_1700000000.csv";
  EXPECT_EQ(dump_json(to_json(r)),
            "{\"source\": \"measured\", \"tool\": \"energibridge 0.0.7\", \"joules_total\": 24.0, "
            "\"watts_avg\": 12.35, \"duration_s\": 1.94, \"samples\": 11, \"scope\": \"cpu package (RAPL)\", "
            "\"csv\": \"/tmp/energy_1700000000.csv\", \"wrapped_exit\": 0}");
}

// ---- the tool ----------------------------------------------------------------

// A scratch directory and an environment of our choosing: no stand-in knobs
// from outside, no QUINDLE_ENERGIBRIDGE, the stand-in's call log, and a
// temporary directory of its own for the CSV files of default paths.
class EnergyTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kEnergibridge)) << "stand-in not built: " << kEnergibridge;
    for (const char* knob :
         {"FAKE_EB_WATTS", "FAKE_EB_DRAM", "FAKE_EB_FAIL", "FAKE_EB_ROWS_ONE", "FAKE_EB_BROKEN",
          "FAKE_EB_VERSION", "FAKE_EB_VERSION_STDERR", "QUINDLE_ENERGIBRIDGE"}) {
      env_.set(knob, std::nullopt);
    }
    env_.set("FAKE_EB_LOG", (dir_.path() / "calls.log").string());
    // The directory has to exist before a default CSV can be created in the place TMPDIR names.
    fs::create_directories(tmp());
    env_.set("TMPDIR", tmp().string());
  }

  fs::path tmp() const { return dir_.path() / "tmp"; }

  // The stand-in's runs so far, one line of arguments each.
  std::vector<std::string> calls() const { return split_lines(read_file(dir_.path() / "calls.log")); }

  // A directory holding the stand-in under the tool's name, for the search path.
  fs::path path_dir_with_tool() {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    // Creating a link that already exists would throw, so the check lets a test call this more
    // than once.
    if (!fs::exists(bin / "energibridge")) fs::create_symlink(kEnergibridge, bin / "energibridge");
    return bin;
  }

  // Can be called repeatedly: an existing directory is left as it is, so a later call returns the
  // same place with whatever was put there meanwhile. One test depends on that to show that no
  // file was created.
  fs::path empty_dir() {
    const fs::path empty = dir_.path() / "empty";
    fs::create_directories(empty);
    return empty;
  }

  // Declared before env_ and therefore destroyed after it, so the directory is still there while
  // the environment points into it.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(EnergyTool, MeasureReadsTheCsvTheToolWrote) {
  env_.set("FAKE_EB_WATTS", "25.5");
  const fs::path csv = dir_.path() / "run.csv";
  OutputCapture output;
  const auto r = measure({"sleep", "0.3"}, kEnergibridge, csv);
  EXPECT_EQ(output.take(), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->source, "measured");
  EXPECT_EQ(r->tool, "energibridge 0.0.7");
  EXPECT_EQ(r->watts_avg, 25.5);
  EXPECT_GE(r->duration_s, 0.3);
  // The three figures are rounded separately, so their product is only close. The duration may be
  // off by 0.005 s, which at 25.5 W is about 0.13 J, and 0.2 leaves room for the rest.
  EXPECT_NEAR(r->joules_total, r->watts_avg * r->duration_s, 0.2);
  EXPECT_EQ(r->scope, "cpu package (RAPL)");
  EXPECT_EQ(r->csv, csv);
  EXPECT_EQ(r->wrapped_exit, 0);

  // The file stays, and the reading counts every data row in it.
  const auto lines = split_lines(read_file(csv));
  // A header and at least two data rows, the fewest that give a difference. The header is taken
  // off in the count below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(r->samples, static_cast<std::int64_t>(lines.size() - 1));
  // The run comes first and the version query second. The arguments are compared exactly,
  // including the -- that separates the tool's options from the wrapped command.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"--summary -o " + csv.string() + " -- sleep 0.3", "--version"}));
}

TEST_F(EnergyTool, MeasureGivesNothingWhenTheRunOrItsFileFails) {
  struct Case {
    const char* what;
    const char* knob;
    std::vector<std::string> command;
  };
  // The printf case hands the escape over unexpanded, and printf turns it into the single byte
  // 0xFF, which cannot occur in UTF-8.
  const Case cases[] = {
      {"counters not readable", "FAKE_EB_FAIL", {"true"}},
      {"one sample only", "FAKE_EB_ROWS_ONE", {"true"}},
      {"no CPU energy column", "FAKE_EB_BROKEN", {"true"}},
      {"the command cannot start", nullptr, {"no-such-command-kelmarin"}},
      {"output that is not text", nullptr, {"printf", "\\377"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one iteration, so a failure knob is gone before the next case. The "false" run
    // after the loop needs that too, because it expects a good CSV.
    ScopedEnv knob;
    if (c.knob) knob.set(c.knob, "1");
    OutputCapture output;
    EXPECT_FALSE(measure(c.command, kEnergibridge, dir_.path() / "e.csv").has_value());
    EXPECT_EQ(output.take(), "");
  }

  // A command that fails makes the tool fail, even with a good file written.
  const fs::path csv = dir_.path() / "false.csv";
  EXPECT_FALSE(measure({"false"}, kEnergibridge, csv).has_value());
  // Shows that the exit status caused the refusal above: the file by itself still parses.
  EXPECT_TRUE(parse_csv(csv).has_value());

  EXPECT_FALSE(measure({"true"}, dir_.path() / "no-such-tool", dir_.path() / "e.csv").has_value());
}

TEST_F(EnergyTool, MeasureScopeFollowsTheMemoryColumn) {
  env_.set("FAKE_EB_DRAM", "1").set("FAKE_EB_WATTS", "8");
  const auto r = measure({"true"}, kEnergibridge, dir_.path() / "dram.csv");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->scope, "cpu+dram (RAPL)");
  EXPECT_EQ(r->watts_avg, 8.0);
}

// Output is joined as standard output followed by standard error, and the last word separated by
// white space is taken, whatever it says. That is why a trailing warning yields "kernel". Anything
// unusable becomes "unknown".
TEST_F(EnergyTool, ToolTextIsTheLastWordOfTheVersionOutput) {
  struct Case {
    const char* what;
    std::optional<std::string> out;
    std::optional<std::string> err;
    std::string want;
  };
  const Case cases[] = {
      {"a version line", "EnergiBridge 1.2.3-beta\n", std::nullopt, "1.2.3-beta"},
      {"blanks around it", "  \n\tv9 \n\n", std::nullopt, "v9"},
      {"standard error comes after standard output", "energibridge 0.0.7\n", "warning: old kernel\n",
       "kernel"},
      {"standard error alone", "", "energibridge 2.0\n", "2.0"},
      {"no output", "", std::nullopt, "unknown"},
      {"output that is not text", "energibridge 1.\xff\n", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv knobs;
    knobs.set("FAKE_EB_VERSION", c.out).set("FAKE_EB_VERSION_STDERR", c.err);
    EXPECT_EQ(version(kEnergibridge), c.want);
  }
  // A tool that cannot start and one that exits non-zero without output are treated alike.
  EXPECT_EQ(version(dir_.path() / "no-such-tool"), "unknown");
  EXPECT_EQ(version("/bin/false"), "unknown");

  // A missing version does not spoil a good measurement; only the tool text shows it.
  env_.set("FAKE_EB_VERSION", "");
  const auto r = measure({"true"}, kEnergibridge, dir_.path() / "e.csv");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tool, "energibridge unknown");
}

TEST_F(EnergyTool, DefaultCsvIsANewFileInTheTemporaryDirectory) {
  const fs::path tmp = this->tmp();
  env_.set("QUINDLE_ENERGIBRIDGE", kEnergibridge.string());

  // The clock is read on both sides of the runs, because the second in which a file gets its name
  // cannot be known exactly. The two runs may well share a second, so the names have to differ by
  // more than the time.
  const std::int64_t before = unix_seconds();
  env_.set("FAKE_EB_WATTS", "10");
  const auto first = measure({"true"});
  env_.set("FAKE_EB_WATTS", "20");
  const auto second = measure({"true"});
  const std::int64_t after = unix_seconds();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  const std::string name = first->csv.filename().string();
  ASSERT_TRUE(name.starts_with("energy_") && name.ends_with(".csv")) << name;
  // "energy_" has 7 characters and ".csv" has 4, hence the 11. For energy_1700000000.csv, 21
  // characters long, this takes the 10 digits from position 7.
  const auto seconds = parse_int(name.substr(7, name.size() - 11));
  ASSERT_TRUE(seconds.has_value()) << name;
  EXPECT_GE(*seconds, before);
  EXPECT_LE(*seconds, after);
  EXPECT_EQ(first->csv.parent_path(), tmp);
  EXPECT_EQ(second->csv.parent_path(), tmp);

  // Both files stay, and each still holds the figures of its own reading.
  EXPECT_NE(first->csv, second->csv);
  EXPECT_EQ(parse_csv(first->csv)->watts_avg, 10.0);
  EXPECT_EQ(parse_csv(second->csv)->watts_avg, 20.0);
}

TEST_F(EnergyTool, DefaultCsvNeverWritesThroughANamePlantedBeforehand) {
  const fs::path tmp = this->tmp();
  const fs::path victim = dir_.path() / "victim.txt";
  write_file(victim, "precious\n");
  // Links under the names of the next few seconds, as another user could plant them.
  const std::int64_t now = unix_seconds();
  // Covers the second before now up to 30 seconds after it, so the plain name is taken even if the
  // run starts late.
  for (std::int64_t s = now - 1; s <= now + 30; ++s) {
    fs::create_symlink(victim, tmp / ("energy_" + std::to_string(s) + ".csv"));
  }

  const auto r = measure({"true"}, kEnergibridge);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(r->csv.parent_path(), tmp);
  // The first name tried is occupied by a link, so the file gets the next one, with -1 added.
  // Opening the occupied name for writing would have followed the link and overwritten victim.txt.
  EXPECT_TRUE(r->csv.filename().string().ends_with("-1.csv")) << r->csv;
  EXPECT_FALSE(fs::is_symlink(r->csv));
}

TEST_F(EnergyTool, FindsTheToolByVariableThenSearchPath) {
  const fs::path bin = path_dir_with_tool();
  env_.set("PATH", bin.string());
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    std::optional<fs::path> want;
  };
  // A set but wrong variable is final and does not fall back to the search path, whereas an empty
  // one counts as unset. The link's own path is expected, not the file it points to.
  const Case cases[] = {
      {"the variable names the tool", kEnergibridge.string(), kEnergibridge},
      {"a missing path: no tool, even with one on the search path", (dir_.path() / "gone").string(),
       std::nullopt},
      {"unset: the search path", std::nullopt, bin / "energibridge"},
      {"empty: the search path", "", bin / "energibridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv var;
    var.set("QUINDLE_ENERGIBRIDGE", c.variable);
    EXPECT_EQ(find_energibridge(), c.want);
  }

  env_.set("QUINDLE_ENERGIBRIDGE", (dir_.path() / "gone").string());
  EXPECT_FALSE(measure({"true"}, std::nullopt, dir_.path() / "e.csv").has_value());
  EXPECT_FALSE(functional());
  // An empty log proves that the working tool on the search path was not run in place of the
  // missing one the variable names.
  EXPECT_TRUE(calls().empty());
}

// SetUp has already unset the variable, so an empty search path leaves no tool to find. The same
// empty directory serves as TMPDIR, which makes the final check show that no CSV is created before
// a tool is known.
TEST_F(EnergyTool, WithoutTheToolNothingIsMeasuredAndNothingPrinted) {
  env_.set("PATH", empty_dir().string()).set("TMPDIR", empty_dir().string());
  OutputCapture output;
  EXPECT_FALSE(find_energibridge().has_value());
  EXPECT_FALSE(measure({"true"}).has_value());
  EXPECT_FALSE(functional());
  EXPECT_FALSE(EnergyProbe::available());
  EnergyProbe probe;
  try {
    // Must throw. ADD_FAILURE catches a normal return, and an exception that is not a
    // std::runtime_error escapes and fails the test.
    probe.read();
    ADD_FAILURE() << "read() returned without a measurement";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kUnavailable);
  }
  EXPECT_EQ(output.take(), "");
  EXPECT_TRUE(fs::is_empty(empty_dir()));
}

TEST_F(EnergyTool, ProbeMeasuresTheProbeCommand) {
  env_.set("QUINDLE_ENERGIBRIDGE", kEnergibridge.string()).set("FAKE_EB_WATTS", "42.5");
  env_.set("TMPDIR", empty_dir().string());
  OutputCapture output;
  EXPECT_TRUE(EnergyProbe::available());
  EnergyProbe probe;
  EXPECT_EQ(probe.name(), "cpu_power");
  const Measurement m = probe.read();
  EXPECT_EQ(output.take(), "");
  EXPECT_EQ(m.name, "cpu_power");
  EXPECT_EQ(m.value, 42.5);
  EXPECT_EQ(m.unit, "W");
  EXPECT_EQ(m.source, "measured");

  const auto runs = calls();
  // Creating the probe adds no run of its own. Runs 0 and 2 are the measurements checked below, 1
  // and 3 the version queries.
  ASSERT_EQ(runs.size(), 4u);  // available(): measure and version; read(): the same
  for (const std::size_t i : {0u, 2u}) {
    EXPECT_TRUE(runs[i].starts_with("--summary -o " + empty_dir().string() + "/energy_")) << runs[i];
    EXPECT_TRUE(runs[i].ends_with(" -- sleep 1")) << runs[i];
  }
}

// The constructor looks the tool up once and keeps it, while the static available() searches again
// at each call. After the variable changes the two therefore disagree.
TEST_F(EnergyTool, ProbeKeepsTheToolItFoundAndFailsRatherThanEstimate) {
  env_.set("QUINDLE_ENERGIBRIDGE", kEnergibridge.string());
  EnergyProbe probe;
  env_.set("QUINDLE_ENERGIBRIDGE", (dir_.path() / "gone").string());
  EXPECT_FALSE(EnergyProbe::available());
  EXPECT_EQ(probe.read().value, 10.0);

  env_.set("FAKE_EB_FAIL", "1");
  // The executable exists and is named directly, so this shows that functional() tries a
  // measurement and does not merely look for the file.
  EXPECT_FALSE(functional(kEnergibridge));
  try {
    probe.read();
    ADD_FAILURE() << "read() returned without a measurement";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kUnavailable);
  }
}

// ---- GPU power -----------------------------------------------------------------

TEST(GpuPower, FirstGpusDrawFromNvidiaSmi) {
  FakeGpuTools tools(fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {"nvidia-smi"});
  const Json card = {{"name", "Example GPU"}, {"total_mib", 8192}, {"free_mib", 6963}};
  // Returns a copy of the card with one key set, so the cases do not affect each other. The
  // "nvidia-smi" key replaces the fake tool's output or exit code as a whole.
  const auto with = [&](const char* key, const Json& value) {
    Json state = card;
    state[key] = value;
    return state;
  };
  struct Case {
    const char* what;
    Json state;
    std::optional<double> want;
  };
  // "[N/A]" and a missing field give no value, not 0 W. A number printed by a run that then fails
  // is dropped as well. Of several lines only the first counts, with its blanks trimmed.
  const Case cases[] = {
      {"a real", with("power_draw", 85.31), 85.31},
      {"a whole number", with("power_draw", 120), 120.0},
      {"not available", with("power_draw", "[N/A]"), std::nullopt},
      {"no power field", card, std::nullopt},
      {"no card", Json::object(), std::nullopt},
      {"two GPUs: the first line", with("nvidia-smi", {{"stdout", "  71.5 \n210.25\n"}}), 71.5},
      {"a number but a failed run", with("nvidia-smi", {{"stdout", "71.5\n"}, {"exit", 1}}), std::nullopt},
      {"no output", with("nvidia-smi", {{"stdout", "\n"}}), std::nullopt},
  };
  ScopedEnv env;
  for (const auto& [name, value] : tools.env()) env.set(name, value);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tools.set_state(c.state);
    OutputCapture output;
    EXPECT_EQ(gpu_power_w(), c.want);
    EXPECT_EQ(output.take(), "");
  }
  // Fixes the exact query. With noheader and nounits the first line is a bare number, which is
  // what the parser expects.
  EXPECT_EQ(tools.calls().front(), "nvidia-smi --query-gpu=power.draw --format=csv,noheader,nounits");

  // With nothing on the search path there is no nvidia-smi to start, and the result is an empty
  // optional.
  TempDir empty;
  env.set("PATH", empty.path().string());
  EXPECT_FALSE(gpu_power_w().has_value());
}

}  // namespace
}  // namespace kelmarin
