#include "vram.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "util/host.h"
#include "util/process.h"
#include "util/text.h"

namespace kelmarin {

namespace {

using std::chrono::milliseconds;

// Runs a GPU tool found on the search path and returns its standard output as
// text, or nothing when the tool is missing, cannot start, times out or ends
// with a non-zero status.
std::optional<std::string> run_tool(const std::string& tool, Argv args, milliseconds limit,
                                    ErrorStream err_mode) {
  const auto path = find_program(tool);
  if (!path) return std::nullopt;
  args.insert(args.begin(), path->string());
  const RunResult r = run_capture(args, limit, err_mode);
  if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
  return sanitize_utf8(r.out);
}

// The first line of the trimmed text, or nothing when the text is blank.
std::optional<std::string> first_line(const std::string& text) {
  const auto lines = split_lines(trim(text));
  if (lines.empty()) return std::nullopt;
  return lines.front();
}

std::optional<GpuInfo> nvidia_way(milliseconds limit) {
  // Its error output reaches the terminal: a driver problem is worth seeing.
  const auto out =
      run_tool("nvidia-smi", {"--query-gpu=name,memory.total,memory.free", "--format=csv,noheader,nounits"},
               limit, ErrorStream::Inherit);
  if (!out) return std::nullopt;
  // Every GPU, one line each; one line that does not parse abandons the way.
  const auto lines = split_lines(trim(*out));
  if (lines.empty()) return std::nullopt;
  std::vector<GpuDevice> devices;
  std::int64_t total_mib = 0, free_mib = 0;
  std::vector<std::string> names;
  for (const auto& line : lines) {
    std::vector<std::string> pieces = split(line, ',');
    if (pieces.size() != 3) return std::nullopt;
    for (auto& p : pieces) p = trim(p);
    const auto total = parse_int(pieces[1]);
    const auto free = parse_int(pieces[2]);
    if (!total || !free) return std::nullopt;
    total_mib += *total;
    free_mib += *free;
    names.push_back(pieces[0]);
    devices.push_back(GpuDevice{pieces[0], round_to(static_cast<double>(*total) / 1024.0, 1),
                                round_to(static_cast<double>(*free) / 1024.0, 1)});
  }
  if (devices.size() == 1) devices.clear();
  return GpuInfo{"NVIDIA", join(names, " + "), "measured", round_to(static_cast<double>(total_mib) / 1024.0, 1),
                 round_to(static_cast<double>(free_mib) / 1024.0, 1), std::move(devices)};
}

std::optional<GpuInfo> apple_way(milliseconds limit) {
  const auto out = run_tool("system_profiler", {"SPHardwareDataType"}, limit, ErrorStream::Inherit);
  if (!out) return std::nullopt;
  static const RE2 memory_re(R"(Memory:\s*(\d+)\s*GB)");
  std::string digits;
  if (!RE2::PartialMatch(*out, memory_re, &digits)) return std::nullopt;
  const auto gb = parse_int(digits);
  if (!gb) return std::nullopt;
  const double g = static_cast<double>(*gb);
  return GpuInfo{"Apple", "Apple Silicon (unified)", "estimated", g, round_to(g * 0.7, 1)};
}

std::optional<GpuInfo> vulkan_way(milliseconds limit) {
  const auto out = run_tool("vulkaninfo", {"--summary"}, limit, ErrorStream::Discard);
  if (!out) return std::nullopt;

  static const RE2 name_re(R"(deviceName\s*=\s*(.+))");
  std::string name;
  name = RE2::PartialMatch(*out, name_re, &name) ? trim(name) : "GPU";

  static const RE2 heap_re(R"(size\s*=\s*(\d+))");
  re2::StringPiece rest(*out);
  std::string digits;
  double largest = -1.0;
  while (RE2::FindAndConsume(&rest, heap_re, &digits)) {
    // As a real: exact for every heap below 2^53 bytes, and never overflows.
    double bytes = 0.0;
    std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
    largest = std::max(largest, bytes);
  }
  const double total = largest < 0.0 ? 0.0 : round_to(largest / 1e9, 1);

  std::string vendor = "Vulkan";
  if (contains_ci(name, "amd") || contains_ci(name, "radeon")) {
    vendor = "AMD";
  } else if (contains_ci(name, "intel")) {
    vendor = "Intel";
  }
  return GpuInfo{vendor, name, "estimated", total, round_to(total * 0.85, 1)};
}

}  // namespace

GpuInfo detect() {
  return detect(std::chrono::duration_cast<milliseconds>(GPU_TOOL_TIMEOUT));
}

GpuInfo detect(milliseconds tool_timeout) {
  if (auto gpu = nvidia_way(tool_timeout)) return *gpu;
  if (auto gpu = apple_way(tool_timeout)) return *gpu;
  if (auto gpu = vulkan_way(tool_timeout)) return *gpu;
  return GpuInfo{"CPU", "no GPU detected", "none", 0.0, 0.0};
}

Json to_json(const GpuInfo& gpu) {
  Json j = Json::object();
  j["vendor"] = gpu.vendor;
  j["name"] = gpu.name;
  j["source"] = gpu.source;
  j["total_gb"] = gpu.total_gb;
  j["free_gb"] = gpu.free_gb;
  if (!gpu.devices.empty()) {
    Json devices = Json::array();
    for (const auto& d : gpu.devices) {
      Json dj = Json::object();
      dj["name"] = d.name;
      dj["total_gb"] = d.total_gb;
      dj["free_gb"] = d.free_gb;
      devices.push_back(std::move(dj));
    }
    j["devices"] = std::move(devices);
  }
  return j;
}

std::optional<std::int64_t> nvidia_least_free_mib(milliseconds timeout) {
  try {
    const auto out =
        run_tool("nvidia-smi", {"--query-gpu=memory.free", "--format=csv,noheader,nounits"}, timeout, ErrorStream::Capture);
    if (!out) return std::nullopt;
    std::optional<std::int64_t> least;
    for (const auto& line : split_lines(trim(*out))) {
      const auto mib = parse_int(trim(line));
      if (!mib) return std::nullopt;
      if (!least || *mib < *least) least = mib;
    }
    return least;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> nvidia_smi_query(const std::string& fields, milliseconds timeout) {
  try {
    const auto out =
        run_tool("nvidia-smi", {"--query-gpu=" + fields, "--format=csv,noheader,nounits"}, timeout, ErrorStream::Capture);
    if (!out) return std::nullopt;
    const auto line = first_line(*out);
    if (!line) return std::nullopt;
    return trim(*line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Measurement VramProbe::read() {
  // With several GPUs the one with the least free memory runs out first.
  if (const auto mib = nvidia_least_free_mib(std::chrono::duration_cast<milliseconds>(VRAM_QUERY_TIMEOUT))) {
    return Measurement("vram_free", static_cast<double>(*mib), "MiB", "measured");
  }
  const GpuInfo gpu = detect();
  // nearbyint in the default rounding mode: halves go to the even neighbour.
  return Measurement("vram_free", std::nearbyint(gpu.free_gb * 1024.0), "MiB", gpu.source);
}

std::optional<double> available_ram_gb() {
  const auto bytes = available_ram_bytes();
  if (!bytes) return std::nullopt;
  return round_to(static_cast<double>(*bytes) / 1e9, 1);
}

}  // namespace kelmarin
