// What a booted server really took, beside what was estimated for it.
//
// A launch raises llama-server's log verbosity to ALLOC_LOG_VERBOSITY, the
// least level at which it logs its buffers, unless the user's own flags set a
// verbosity (theirs is then the last word, and may leave the buffers out).
// After a proven boot the attempt's log is read (read_allocation_file): what
// it states is the measurement; what it does not state stays empty, with one
// warning, and never fails the boot.
//
// The report puts the footprint estimate of the configuration that booted
// ("planned") beside the allocation ("allocated", marked "(measured)") part
// by part, in GB (10^9 bytes, as the plan's figures): weights on the GPU and
// on the CPU, KV cache, compute buffer, output buffer, and the additions (a
// vision projector, a draft model).
//
// Errors: nothing here throws; a figure that cannot be had is absent.
// Threads: pure functions, except measure_boot, planned_footprint and
// plan_footprint_line, which read files and the store. Safe on any thread.
#pragma once

#include "alloc_log.h"
#include "footprint.h"
#include "plan.h"
#include "store.h"
#include "util/json.h"
#include "vram.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelmarin {

// Whether `tokens` set llama-server's log verbosity: -lv/--verbosity/
// --log-verbosity (also as "--option=value") or -v/--verbose/--log-verbose.
bool sets_log_verbosity(const FlagList& tokens);

// The flags that make the server log its buffers: "-lv" and
// ALLOC_LOG_VERBOSITY, or none when the user's tokens set a verbosity.
FlagList allocation_log_flags(const FlagList& user_tokens);

// What one boot's log says it allocated.
struct MeasuredBoot {
  // The buffers the log states; nothing when it states none.
  std::optional<ServerAllocation> allocation;
  // Why figures are missing (none at all, or a log cut short), once.
  std::optional<std::string> warning;
};

// Reads the booted attempt's log. `user_verbosity`: the user set the log's
// verbosity (sets_log_verbosity), which the warning then names as the likely
// reason. No log: nothing measured, and a warning.
MeasuredBoot measure_boot(const std::optional<std::string>& server_log, bool user_verbosity);

// The footprint estimate of `flags` (planned, then the user's) for `model`;
// nothing when the model lists no tensors (there is nothing to estimate the
// weights from).
std::optional<Footprint> planned_footprint(const ModelFile& model, const FlagList& flags, bool gpu);

// Whether the plan puts anything on a GPU at all.
bool offloads(const GpuInfo& gpu);

// One part, planned and allocated, in GB; absent where not known.
struct MemoryPart {
  std::string name;  // "weights on GPU", "weights on CPU", "KV", "compute", "output", "additions", "total"
  std::optional<double> planned_gb;
  std::optional<double> allocated_gb;
};

// The parts in that order, "total" last. "additions" is there only when
// either side has one.
std::vector<MemoryPart> memory_parts(const std::optional<Footprint>& planned,
                                     const std::optional<ServerAllocation>& allocated);

// The report's lines: a heading, then one line per part,
// "  KV              0.20 GB -> 0.20 GB (measured)"; a part the server did
// not report reads "not reported". Without any measurement only the planned
// total: "memory  : planned 0.66 GB; allocated: not reported by the server".
std::vector<std::string> memory_lines(const std::optional<Footprint>& planned,
                                      const std::optional<ServerAllocation>& allocated);

// The same as JSON: {"parts": [{"name", "planned_gb", "allocated_gb"}, ...],
// "measured": whether any allocation was reported}, GB to two decimals,
// absent figures as null.
Json memory_json(const std::optional<Footprint>& planned, const std::optional<ServerAllocation>& allocated);

// The --plan-only line of the estimate:
// "footprint: ~0.66 GB (weights 0.00 GB GPU + 0.42 GB CPU, KV 0.20 GB, compute 0.04 GB, output 0.00 GB)",
// with ", additions N GB" when there are some and, for an estimate corrected
// by a measured boot, " corrected by a measured boot of this model (kv, compute, ...)".
std::string footprint_line(const Footprint& f);

// footprint_line for a plan: `flags` (planned, then the user's) for `model`,
// already read from `model_path`, corrected by the newest allocation `store` holds for the same
// model on this machine (latest_allocation), if any. Nothing when the model
// file lists no tensors. A store that cannot be read leaves the estimate
// uncorrected.
std::optional<std::string> plan_footprint_line(const ConfigStore& store, const std::filesystem::path& model_path,
                                               const ModelFile& model, const FlagList& flags, const GpuInfo& gpu);

}  // namespace kelmarin
