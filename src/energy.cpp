#include "energy.h"

#include "vram.h"

#include <csv.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "util/host.h"
#include "util/process.h"
#include "util/text.h"

namespace kelmarin {

namespace fs = std::filesystem;

namespace {

using std::chrono::milliseconds;

const char* const TOOL_ENV = "QUINDLE_ENERGIBRIDGE";
const char* const TOOL_NAME = "energibridge";
const char* const ENERGY_COLUMN = "CPU_ENERGY (J)";
const char* const TIME_COLUMN = "Time";
const char* const UNAVAILABLE = "energy measurement unavailable (this probe must not estimate)";

// How many numbered names a default CSV file may try when its plain name is taken.
constexpr int MAX_CSV_NAMES = 1000;

constexpr std::size_t CSV_READ_CHUNK = 64 * 1024;

bool is_utf8(const std::string& bytes) {
  return sanitize_utf8(bytes) == bytes;
}

// A finite real with optional surrounding white space, as the tools print them.
std::optional<double> parse_real(std::string_view text) {
  std::string s = trim(text);
  std::size_t start = 0;
  if (!s.empty() && s[0] == '+') start = 1;
  if (start == s.size() || (start == 1 && s[1] == '-')) return std::nullopt;
  double v = 0.0;
  const char* last = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data() + start, last, v);
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

// a - b, or nothing when the difference leaves the 64-bit range.
std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if ((b > 0 && a < lo + b) || (b < 0 && a > hi + b)) return std::nullopt;
  return a - b;
}

// Runs a program by the path it was found at. A relative path gets its directory
// made explicit, so the search path cannot swap in another program of that name.
RunResult run_tool(const fs::path& program, Argv args, std::chrono::seconds limit) {
  args.insert(args.begin(), fs::absolute(program).string());
  return run_capture(args, std::chrono::duration_cast<milliseconds>(limit), ErrorStream::Capture);
}

// ---- CSV through libcsv --------------------------------------------------------

using Row = std::vector<std::string>;

struct CsvRows {
  std::vector<Row> rows;
  Row current;
  bool failed = false;  // memory ran out inside a callback
};

// The callbacks run inside C code, which must not see an exception pass.
void on_field(void* data, std::size_t len, void* sink) noexcept {
  auto* t = static_cast<CsvRows*>(sink);
  try {
    t->current.emplace_back();
    if (len > 0) t->current.back().assign(static_cast<const char*>(data), len);
  } catch (...) {
    t->failed = true;
  }
}

void on_row(int /*terminator*/, void* sink) noexcept {
  auto* t = static_cast<CsvRows*>(sink);
  try {
    t->rows.push_back(std::move(t->current));
    t->current.clear();
  } catch (...) {
    t->failed = true;
  }
}

// Blanks belong to the field: a header is matched by its exact text, and the
// energy column's own trimming is ours to do.
int no_space(unsigned char) {
  return 0;
}

class CsvParser {
 public:
  CsvParser() {
    if (csv_init(&p_, CSV_STRICT | CSV_STRICT_FINI) != 0) throw std::runtime_error("csv_init failed");
    csv_set_space_func(&p_, no_space);
  }
  ~CsvParser() { csv_free(&p_); }
  CsvParser(const CsvParser&) = delete;
  CsvParser& operator=(const CsvParser&) = delete;

  bool feed(const char* data, std::size_t len, CsvRows& sink) {
    return csv_parse(&p_, data, len, on_field, on_row, &sink) == len && !sink.failed;
  }
  bool finish(CsvRows& sink) { return csv_fini(&p_, on_field, on_row, &sink) == 0 && !sink.failed; }

 private:
  csv_parser p_{};
};

// Every row of the file, the header first; nothing when the file cannot be read
// or is not well-formed CSV.
std::optional<std::vector<Row>> read_csv_rows(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  CsvParser parser;
  CsvRows sink;
  std::vector<char> buf(CSV_READ_CHUNK);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0 && !parser.feed(buf.data(), got, sink)) return std::nullopt;
  }
  if (in.bad() || !parser.finish(sink)) return std::nullopt;
  return std::move(sink.rows);
}

std::optional<std::size_t> column_where(const Row& header, bool (*matches)(const std::string&)) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (matches(header[i])) return i;
  }
  return std::nullopt;
}

const std::string* cell(const Row& row, std::size_t column) {
  return column < row.size() ? &row[column] : nullptr;
}

// ---- the default CSV file --------------------------------------------------------

// Creates a file that did not exist before, or fails; never opens what is there.
bool create_new_file(const fs::path& path) {
  std::FILE* f = std::fopen(path.string().c_str(), "wx");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The temporary directory is shared with every user of the machine, and the
// name is easy to guess: the file is made here, new and ours, before the tool
// opens it by name, so a file or link planted there is never written through.
// A taken name (a second measurement in the same second) moves on to a numbered
// one instead of overwriting the file an earlier reading points at.
std::optional<fs::path> new_default_csv() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const fs::path dir = fs::temp_directory_path();
  const std::string stem = "energy_" + std::to_string(seconds);
  for (int n = 0; n < MAX_CSV_NAMES; ++n) {
    const fs::path candidate = dir / (n == 0 ? stem + ".csv" : stem + "-" + std::to_string(n) + ".csv");
    if (create_new_file(candidate)) return candidate;
    std::error_code ec;
    // Failed for another reason than a taken name: no other name will do better.
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Json to_json(const EnergyReading& reading) {
  Json j = Json::object();
  j["source"] = reading.source;
  j["tool"] = reading.tool;
  j["joules_total"] = reading.joules_total;
  j["watts_avg"] = reading.watts_avg;
  j["duration_s"] = reading.duration_s;
  j["samples"] = reading.samples;
  j["scope"] = reading.scope;
  j["csv"] = reading.csv.string();
  j["wrapped_exit"] = reading.wrapped_exit;
  return j;
}

std::optional<fs::path> find_energibridge() {
  try {
    std::optional<fs::path> candidate;
    if (auto named = get_env_nonempty(TOOL_ENV)) {
      candidate = fs::path(*named);
    } else {
      candidate = find_program(TOOL_NAME);
    }
    std::error_code ec;
    if (!candidate || !fs::exists(*candidate, ec)) return std::nullopt;
    return candidate;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<EnergyFigures> parse_csv(const fs::path& path) {
  try {
    const auto rows = read_csv_rows(path);
    if (!rows || rows->empty()) return std::nullopt;
    const Row& header = rows->front();
    const std::size_t data_rows = rows->size() - 1;

    const auto energy_col =
        column_where(header, [](const std::string& n) { return trim(n) == ENERGY_COLUMN; });
    if (!energy_col || data_rows < 2) return std::nullopt;
    const auto time_col = column_where(header, [](const std::string& n) { return n == TIME_COLUMN; });
    if (!time_col) return std::nullopt;

    const Row& first = (*rows)[1];
    const Row& last = rows->back();
    const std::string* e0 = cell(first, *energy_col);
    const std::string* e1 = cell(last, *energy_col);
    const std::string* t0 = cell(first, *time_col);
    const std::string* t1 = cell(last, *time_col);
    if (!e0 || !e1 || !t0 || !t1) return std::nullopt;

    const auto j0 = parse_real(*e0);
    const auto j1 = parse_real(*e1);
    const auto ms0 = parse_int(trim(*t0));
    const auto ms1 = parse_int(trim(*t1));
    if (!j0 || !j1 || !ms0 || !ms1) return std::nullopt;
    const auto elapsed_ms = checked_sub(*ms1, *ms0);
    if (!elapsed_ms) return std::nullopt;

    const double energy = *j1 - *j0;
    const double duration = static_cast<double>(*elapsed_ms) / 1000.0;
    // A counter that wrapped or was reset runs backwards: no figure beats a wrong one.
    if (!std::isfinite(energy) || energy < 0.0 || duration <= 0.0) return std::nullopt;

    const bool has_dram = std::any_of(header.begin(), header.end(), [](const std::string& n) {
      return n.find("DRAM") != std::string::npos;
    });
    EnergyFigures f;
    f.joules_total = round_to(energy, 2);
    f.watts_avg = round_to(energy / duration, 2);
    f.duration_s = round_to(duration, 2);
    f.samples = static_cast<std::int64_t>(data_rows);
    f.scope = has_dram ? "cpu+dram (RAPL)" : "cpu package (RAPL)";
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string version(const fs::path& tool) {
  const std::string unknown = "unknown";
  try {
    const RunResult r = run_tool(tool, {"--version"}, ENERGY_QUERY_TIMEOUT);
    if (!r.started || r.timed_out || r.exit_code != 0) return unknown;
    const std::string text = r.out + r.err;
    if (!is_utf8(text)) return unknown;
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto end = std::find_if_not(text.rbegin(), text.rend(), blank);
    const auto begin = std::find_if(end, text.rend(), blank);
    const std::string word(begin.base(), end.base());
    return word.empty() ? unknown : word;
  } catch (const std::exception&) {
    return unknown;
  }
}

std::optional<EnergyReading> measure(const std::vector<std::string>& command,
                                     const std::optional<fs::path>& tool,
                                     const std::optional<fs::path>& csv_path) {
  try {
    const auto program = tool ? tool : find_energibridge();
    if (!program) return std::nullopt;
    const auto csv = csv_path ? csv_path : new_default_csv();
    if (!csv) return std::nullopt;

    Argv args = {"--summary", "-o", csv->string(), "--"};
    args.insert(args.end(), command.begin(), command.end());
    const RunResult r = run_tool(*program, std::move(args), ENERGY_MEASURE_TIMEOUT);
    if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
    if (!is_utf8(r.out) || !is_utf8(r.err)) return std::nullopt;

    const auto figures = parse_csv(*csv);
    if (!figures) return std::nullopt;

    EnergyReading reading;
    reading.source = "measured";
    reading.tool = trim(std::string(TOOL_NAME) + " " + version(*program));
    reading.joules_total = figures->joules_total;
    reading.watts_avg = figures->watts_avg;
    reading.duration_s = figures->duration_s;
    reading.samples = figures->samples;
    reading.scope = figures->scope;
    reading.csv = *csv;
    reading.wrapped_exit = r.exit_code;
    return reading;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> energy_probe_command() {
  if (os_name() == "Windows") return {"ping", "-n", "2", "127.0.0.1"};
  return {"sleep", "1"};
}

bool functional(const std::optional<fs::path>& tool) {
  const auto program = tool ? tool : find_energibridge();
  if (!program) return false;
  return measure(energy_probe_command(), program).has_value();
}

std::optional<double> gpu_power_w() {
  const auto line =
      nvidia_smi_query("power.draw", std::chrono::duration_cast<milliseconds>(ENERGY_QUERY_TIMEOUT));
  return line ? parse_real(*line) : std::nullopt;
}

EnergyProbe::EnergyProbe() : tool_(find_energibridge()) {}

bool EnergyProbe::available() {
  return functional(std::nullopt);
}

Measurement EnergyProbe::read() {
  const auto reading = measure(energy_probe_command(), tool_);
  if (!reading) throw std::runtime_error(UNAVAILABLE);
  return Measurement("cpu_power", reading->watts_avg, "W", "measured");
}

}  // namespace kelmarin
