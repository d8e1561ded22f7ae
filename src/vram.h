// GPU identity and free memory, from the platform's GPU tools.
//
// detect() asks, in order, nvidia-smi (measured), system_profiler (Apple,
// estimated), vulkaninfo (estimated), and falls back to the CPU record. Each
// tool run has a time limit; a tool that fails, hangs or prints what does not
// parse gives way to the next. Sensing never fails.
// Threads: no shared state; safe from any thread.
#pragma once

#include "core.h"
#include "util/json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmarin {

// Time limit of one GPU tool run inside detect(); a run past it counts as a
// failure of that way.
inline constexpr std::chrono::seconds GPU_TOOL_TIMEOUT{10};

// Time limit of VramProbe's quick free-memory query.
inline constexpr std::chrono::seconds VRAM_QUERY_TIMEOUT{10};

// One of several NVIDIA GPUs, figures as in GpuInfo.
struct GpuDevice {
  std::string name;
  double total_gb = 0.0;
  double free_gb = 0.0;
};

// On a machine with several NVIDIA GPUs, name joins their names with " + "
// and total_gb and free_gb are their sums; devices lists each one (empty with
// one GPU, and its JSON form then has no "devices" key).
struct GpuInfo {
  std::string vendor;  // "NVIDIA", "Apple", "AMD", "Intel", "Vulkan", "CPU"
  std::string name;
  std::string source;  // "measured", "estimated", "none"
  double total_gb = 0.0;
  double free_gb = 0.0;
  std::vector<GpuDevice> devices{};
};

// The free MiB of the NVIDIA GPU with the least free memory, or nothing when
// nvidia-smi cannot say. Never throws.
std::optional<std::int64_t> nvidia_least_free_mib(std::chrono::milliseconds timeout);

GpuInfo detect();

// GB (decimal) of RAM available to a new program, measured, rounded to 1
// decimal; nothing when the system does not say. Read for CPU-only plans and
// for the share of a model that a partial offload leaves in RAM.
std::optional<double> available_ram_gb();

// detect() with another time limit per tool run (tests use a short one).
GpuInfo detect(std::chrono::milliseconds tool_timeout);

Json to_json(const GpuInfo& gpu);

// The first GPU's line of `nvidia-smi --query-gpu={fields}
// --format=csv,noheader,nounits`, trimmed; nothing when nvidia-smi is not on
// the search path, cannot start, passes `timeout`, ends with a non-zero status
// or prints nothing. Its standard error is captured. Never throws; safe from
// any thread. The free memory, the power draw and the like are read this way.
std::optional<std::string> nvidia_smi_query(const std::string& fields, std::chrono::milliseconds timeout);

// Free GPU memory in MiB as a sensor. read() asks nvidia-smi for the free
// memory of the first GPU (source "measured"); when that query is impossible or
// fails it runs detect() and reports its free_gb in MiB, rounded to the nearest
// integer, with the record's own source. Never throws.
class VramProbe : public Probe {
 public:
  std::string name() const override { return "vram_free"; }
  Measurement read() override;
};

}  // namespace kelmarin
