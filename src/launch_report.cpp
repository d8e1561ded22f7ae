#include "launch_report.h"

#include <filesystem>

#include "ladder.h"
#include "llama_server.h"
#include "measured_boot.h"
#include "plan.h"
#include "user_flags.h"
#include "util/text.h"

namespace kelmarin {

std::string_view to_string(Tone tone) {
  switch (tone) {
    case Tone::Plain: return "plain";
    case Tone::Muted: return "muted";
    case Tone::Ok: return "ok";
    case Tone::Warn: return "warn";
    case Tone::Attempt: return "trail";
  }
  return "plain";
}

namespace {

void add(ReportLines& lines, Tone tone, std::string_view text) { lines.push_back({tone, printable(text)}); }

ReportLine cache_line(const LaunchResult& r) {
  constexpr std::string_view MISS = "  [cache] nothing persisted for this (machine, model, ctx) \u2014 planned from scratch";
  switch (r.cache) {
    case CacheOutcome::Hit:
      return {Tone::Ok, "  [cache] known-good config booted directly (hit #" + std::to_string(r.cache_hits) +
                            ", skipped the plan)"};
    case CacheOutcome::Stale:
      return {Tone::Warn, "  [cache] persisted config no longer boots \u2014 superseded (kept as history), replanned"};
    case CacheOutcome::Miss:
      // "Now persisted" holds only when something booted and was written.
      if (r.proc && r.persisted) return {Tone::Muted, std::string(MISS) + ", now persisted"};
      if (r.proc) return {Tone::Muted, std::string(MISS) + "; not persisted (the store failed)"};
      return {Tone::Muted, std::string(MISS) + "; nothing booted, nothing persisted"};
    case CacheOutcome::Bypassed:
      return {Tone::Muted, "  [cache] --no-cache: persisted configs ignored for this run"};
    default:
      return {Tone::Muted, ""};
  }
}

}  // namespace

std::string endpoint(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

ReportLines plan_lines(const ModelMeta& meta, const GpuInfo& gpu, const PlanRationale& why, const UserFlags& user) {
  ReportLines lines;
  const std::string model =
      meta.name && !meta.name->empty() ? *meta.name : std::filesystem::path(meta.path).filename().string();
  const std::string moe = meta.is_moe ? ", MoE " + std::to_string(meta.n_experts) + " experts" : "";
  add(lines, Tone::Plain, "");
  add(lines, Tone::Plain, "=== Kelmarin \u2014 honest plan ===");
  add(lines, Tone::Plain,
      "model : " + model + "  (" + format_real(meta.size_gb) + " GB, " + meta.arch.value_or("None") + ", " +
          std::to_string(meta.n_layers) + " layers" + moe + ")");
  add(lines, Tone::Plain,
      "GPU   : " + gpu.name + "  (" + gpu.vendor + ", " + format_real(gpu.free_gb) + "/" +
          format_real(gpu.total_gb) + " GB free, " + gpu.source + ")");
  for (std::size_t i = 0; i < gpu.devices.size(); ++i) {
    const auto& d = gpu.devices[i];
    add(lines, Tone::Plain,
        "GPU " + std::to_string(i) + " : " + d.name + "  (" + format_real(d.free_gb) + "/" +
            format_real(d.total_gb) + " GB free, " + gpu.source + ")");
  }
  if (gpu.vendor == "CPU" && why.ram_gb)
    add(lines, Tone::Plain, "CPU: " + format_real(*why.ram_gb) + " GB RAM available (measured)");
  add(lines, Tone::Plain, "plan  : " + why.strategy);
  add(lines, Tone::Plain,
      "KV    : " + why.kv_cache.precision + " @ ctx " + std::to_string(why.requested_ctx) + " (~" +
          format_real(why.kv_cache.gb) + " GB)");
  add(lines, Tone::Plain, "flags : " + flags_with_yours(why.flags, user));
  for (const auto& n : why.notes) add(lines, Tone::Muted, n);
  for (const auto& e : user.from_env())
    add(lines, Tone::Muted, "env   : " + e + " (on the command line, not in the server's environment)");
  for (const auto& s : skipped_axes(user.pins())) add(lines, Tone::Muted, "ladder: " + s);
  if (const std::string w = host_warning(user); !w.empty()) add(lines, Tone::Warn, w);
  FlagList all = why.flags;
  all.insert(all.end(), user.tokens().begin(), user.tokens().end());
  if (const auto costs = lossiness_of(all); !costs.empty())
    add(lines, Tone::Warn, "honest lossiness: " + join(costs, " | "));
  return lines;
}

ReportLines launch_heading_lines() {
  return {{Tone::Plain, ""}, {Tone::Plain, "=== launching with OOM-recovery (cache-aware) ==="}};
}

ReportLines attempt_lines(const ServerTrailEntry& e) {
  ReportLines lines;
  add(lines, Tone::Attempt, "  [" + e.phase + "] attempt " + std::to_string(e.attempt) + ": " + e.result);
  // The cause is the server's own log line.
  if (e.cause) add(lines, Tone::Attempt, "      server said: " + *e.cause);
  return lines;
}

ReportLines outcome_lines(const LaunchResult& r, const std::string& endpoint_url) {
  ReportLines lines;
  if (ReportLine cache = cache_line(r); !cache.text.empty()) lines.push_back(std::move(cache));
  for (const auto& s : r.skipped) add(lines, Tone::Muted, "  [ladder] " + s);
  // A remembered configuration may give up more than the plan did; its cost
  // is said as a planned one's is.
  if (r.cache == CacheOutcome::Hit && r.working != r.why.flags) {
    if (const auto costs = lossiness_of(r.working); !costs.empty())
      add(lines, Tone::Warn, "honest lossiness: " + join(costs, " | "));
  }
  for (const auto& w : r.store_warnings) add(lines, Tone::Warn, "  [store] warning: " + w);
  if (r.log_warning) add(lines, Tone::Warn, "  [log] warning: " + *r.log_warning);
  const auto log = last_server_log(r.trail);
  if (!r.proc) {
    if (r.all_pinned)
      add(lines, Tone::Warn,
          "FAILED to boot, and your flags pin every axis the ladder could give up (" + join(r.skipped, "; ") +
              "): nothing was left to try. Loosen one of them.");
    else
      add(lines, Tone::Warn, failure_summary(r.trail));
    if (log) add(lines, Tone::Muted, "server log: " + *log);
    return lines;
  }
  add(lines, Tone::Plain, "");
  add(lines, Tone::Ok,
      "BOOTED in " + format_real(r.elapsed_s) + "s. OpenAI endpoint: " +
          (endpoint_url.empty() ? endpoint(r.port.value_or(0)) : endpoint_url) +
          "   (config: " + join(r.working, " ") + ")");
  if (log) add(lines, Tone::Muted, "server log: " + *log);
  for (const auto& line : memory_lines(r.planned_footprint, r.allocation)) add(lines, Tone::Muted, line);
  if (r.allocation_warning) add(lines, Tone::Warn, "  [memory] warning: " + *r.allocation_warning);
  if (!r.persisted && r.cache != CacheOutcome::Hit)
    add(lines, Tone::Warn, "warning: this configuration was not remembered; the next launch plans it again.");
  return lines;
}

ReportLines report_lines(const LaunchResult& r, const std::string& endpoint_url) {
  ReportLines lines = plan_lines(r.meta, r.gpu, r.why, r.user);
  if (const auto note = context_cap_note(r.meta, r.store_key.want_ctx)) add(lines, Tone::Muted, *note);
  for (auto& l : launch_heading_lines()) lines.push_back(std::move(l));
  for (const auto& entry : r.trail)
    for (auto& l : attempt_lines(entry)) lines.push_back(std::move(l));
  for (auto& l : outcome_lines(r, endpoint_url)) lines.push_back(std::move(l));
  return lines;
}

std::string report_text(const ReportLines& lines) {
  std::string out;
  for (const auto& l : lines) out += l.text + "\n";
  return out;
}

Json to_json(const ReportLines& lines) {
  Json out = Json::array();
  for (const auto& l : lines) out.push_back(Json{{"tone", std::string(to_string(l.tone))}, {"text", l.text}});
  return out;
}

}  // namespace kelmarin
