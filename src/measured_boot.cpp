#include "measured_boot.h"

#include "store.h"
#include "user_flags.h"
#include "util/text.h"

#include <array>
#include <cstdio>

namespace kelmarin {

namespace {

constexpr double BYTES_PER_GB = 1e9;
constexpr double BYTES_PER_MIB = 1024.0 * 1024.0;
// Width of a part's name in the report's lines.
constexpr std::size_t PART_NAME_WIDTH = 16;

constexpr std::array<const char*, 6> VERBOSITY_OPTIONS = {"-lv",     "--verbosity", "--log-verbosity",
                                                          "-v",      "--verbose",   "--log-verbose"};

double gb_of_bytes(std::int64_t bytes) { return static_cast<double>(bytes) / BYTES_PER_GB; }
double gb_of_mib(double mib) { return mib * BYTES_PER_MIB / BYTES_PER_GB; }

std::optional<double> gb_of_mib(const std::optional<double>& mib) {
  if (!mib) return std::nullopt;
  return gb_of_mib(*mib);
}

std::string gb_text(double gb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f GB", gb);
  return buf;
}

// The projector's and the draft model's buffers, in MiB; nothing when the log
// states neither.
std::optional<double> additions_mib(const ServerAllocation& a) {
  std::optional<double> sum;
  const auto add = [&](const std::optional<double>& v) {
    if (v) sum = sum.value_or(0.0) + *v;
  };
  if (a.draft) {
    for (const auto* b : {&a.draft->weights, &a.draft->kv, &a.draft->output, &a.draft->compute})
      add(total_mib(*b));
  }
  if (a.projector) {
    add(a.projector->weights_mib);
    add(total_mib(a.projector->compute));
  }
  return sum;
}

}  // namespace

bool sets_log_verbosity(const FlagList& tokens) {
  for (const auto& [option, value] : option_pairs(tokens)) {
    for (const char* o : VERBOSITY_OPTIONS) {
      if (option == o) return true;
    }
  }
  return false;
}

FlagList allocation_log_flags(const FlagList& user_tokens) {
  if (sets_log_verbosity(user_tokens)) return {};
  return {"-lv", std::to_string(ALLOC_LOG_VERBOSITY)};
}

MeasuredBoot measure_boot(const std::optional<std::string>& server_log, bool user_verbosity) {
  MeasuredBoot m;
  const std::string because =
      user_verbosity ? " (your own log verbosity may leave them out: the server logs them from -lv " +
                           std::to_string(ALLOC_LOG_VERBOSITY) + ")"
                     : "";
  if (!server_log) {
    m.warning = "no server log to read what the server allocated; memory figures left empty";
    return m;
  }
  ServerAllocation a = read_allocation_file(*server_log);
  if (a.warning) m.warning = *a.warning + because;
  if (a.any()) {
    m.allocation = std::move(a);
  } else if (!m.warning) {
    m.warning = "the server's log states no buffer it allocated; memory figures left empty" + because;
  }
  return m;
}

std::optional<Footprint> planned_footprint(const ModelFile& model, const FlagList& flags, bool gpu) {
  try {
    const FootprintInputs in = footprint_inputs(model, flags, gpu);
    if (in.model.tensors.empty()) return std::nullopt;
    return estimate_footprint(in);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool offloads(const GpuInfo& gpu) { return gpu.vendor != "CPU" && gpu.source != "none" && gpu.total_gb > 0.0; }

std::vector<MemoryPart> memory_parts(const std::optional<Footprint>& planned,
                                     const std::optional<ServerAllocation>& allocated) {
  const auto p = [&](auto get) -> std::optional<double> {
    if (!planned) return std::nullopt;
    return gb_of_bytes(get(*planned));
  };
  const auto a = [&](auto get) -> std::optional<double> {
    if (!allocated) return std::nullopt;
    return gb_of_mib(get(*allocated));
  };
  const ModelBuffers* m = allocated ? &allocated->model : nullptr;
  std::vector<MemoryPart> parts;
  parts.push_back({"weights on GPU", p([](const Footprint& f) { return f.weights.gpu; }),
                   a([&](const ServerAllocation&) { return total_mib(m->weights, false); })});
  parts.push_back({"weights on CPU", p([](const Footprint& f) { return f.weights.cpu; }),
                   a([&](const ServerAllocation&) { return total_mib(m->weights, true); })});
  parts.push_back({"KV", p([](const Footprint& f) { return f.kv.total(); }),
                   a([&](const ServerAllocation&) { return total_mib(m->kv); })});
  parts.push_back({"compute", p([](const Footprint& f) { return f.compute.total(); }),
                   a([&](const ServerAllocation&) { return total_mib(m->compute); })});
  parts.push_back({"output", p([](const Footprint& f) { return f.output.total(); }),
                   a([&](const ServerAllocation&) { return total_mib(m->output); })});
  MemoryPart additions{"additions", p([](const Footprint& f) { return f.projector.total() + f.draft.total(); }),
                       a([](const ServerAllocation& s) { return additions_mib(s); })};
  const bool planned_some = additions.planned_gb && *additions.planned_gb > 0.0;
  if (planned_some || additions.allocated_gb) {
    // Planned without one is planned at nothing.
    if (!additions.planned_gb && planned) additions.planned_gb = 0.0;
    parts.push_back(std::move(additions));
  }
  parts.push_back({"total", p([](const Footprint& f) { return f.total(); }),
                   a([](const ServerAllocation& s) { return s.total_mib(); })});
  return parts;
}

std::vector<std::string> memory_lines(const std::optional<Footprint>& planned,
                                      const std::optional<ServerAllocation>& allocated) {
  const auto parts = memory_parts(planned, allocated);
  if (!allocated) {
    const auto& total = parts.back();
    return {"memory  : planned " + (total.planned_gb ? gb_text(*total.planned_gb) : std::string("not estimated")) +
            "; allocated: not reported by the server"};
  }
  std::vector<std::string> lines = {"memory  : planned -> allocated"};
  for (const auto& part : parts) {
    std::string name = part.name;
    name.resize(std::max(PART_NAME_WIDTH, name.size()), ' ');
    lines.push_back("  " + name + (part.planned_gb ? gb_text(*part.planned_gb) : std::string("not estimated")) +
                    " -> " + (part.allocated_gb ? gb_text(*part.allocated_gb) + " (measured)" : "not reported"));
  }
  return lines;
}

Json memory_json(const std::optional<Footprint>& planned, const std::optional<ServerAllocation>& allocated) {
  const auto figure = [](const std::optional<double>& gb) { return gb ? Json(round_to(*gb, 2)) : Json(nullptr); };
  Json parts = Json::array();
  for (const auto& part : memory_parts(planned, allocated)) {
    Json j = Json::object();
    j["name"] = part.name;
    j["planned_gb"] = figure(part.planned_gb);
    j["allocated_gb"] = figure(part.allocated_gb);
    parts.push_back(std::move(j));
  }
  Json out = Json::object();
  out["parts"] = std::move(parts);
  out["measured"] = allocated.has_value();
  return out;
}

std::string footprint_line(const Footprint& f) {
  std::string line = "footprint: ~" + gb_text(gb_of_bytes(f.total())) + " (weights " +
                     gb_text(gb_of_bytes(f.weights.gpu)) + " GPU + " + gb_text(gb_of_bytes(f.weights.cpu)) +
                     " CPU, KV " + gb_text(gb_of_bytes(f.kv.total())) + ", compute " +
                     gb_text(gb_of_bytes(f.compute.total())) + ", output " + gb_text(gb_of_bytes(f.output.total()));
  if (const std::int64_t more = f.projector.total() + f.draft.total(); more > 0)
    line += ", additions " + gb_text(gb_of_bytes(more));
  line += ")";
  if (!f.corrected.empty()) line += " corrected by a measured boot of this model (" + join(f.corrected, ", ") + ")";
  return line;
}

std::optional<std::string> plan_footprint_line(const ConfigStore& store, const std::filesystem::path& model_path,
                                               const ModelFile& model, const FlagList& flags, const GpuInfo& gpu) {
  try {
    const FootprintInputs in = footprint_inputs(model, flags, offloads(gpu));
    if (in.model.tensors.empty()) return std::nullopt;
    std::optional<MeasuredConfig> measured;
    try {
      measured = store.latest_allocation(machine_fingerprint(gpu), model_hash(model_path));
    } catch (const std::exception&) {
      // Unreadable: the estimate stands uncorrected.
    }
    return footprint_line(measured ? corrected_estimate(in, measured->allocation, measured->flags)
                                   : estimate_footprint(in));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kelmarin
