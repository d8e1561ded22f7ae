// The one place that words a launch: the honest plan, each attempt as it
// ends, and what the launch came to, as lines of text with a tone. The
// command line prints the texts; the web UI sends the lines and its page
// renders them as they are. Every text from outside (model names, paths, the
// server's log lines) is already made printable here.
//
// Errors: nothing throws apart from allocation.
// Threads: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "governed.h"
#include "util/json.h"

namespace kelmarin {

// How a line reads: the page styles by it; the command line ignores it.
enum class Tone {
  Plain,  // the report's own statements
  Muted,  // context: notes, logs, the cache when it changed nothing
  Ok,     // a boot
  Warn,   // a failure, a cost, a warning
  Attempt,  // one attempt
};

std::string_view to_string(Tone tone);

struct ReportLine {
  Tone tone = Tone::Plain;
  std::string text;  // printable; "" is an empty line
  bool operator==(const ReportLine&) const = default;
};

using ReportLines = std::vector<ReportLine>;

// The plan before anything is launched: the model, the GPU(s), the strategy,
// the KV cache, the flags with the user's own, the plan's notes and costs.
// Begins with an empty line.
ReportLines plan_lines(const ModelMeta& meta, const GpuInfo& gpu, const PlanRationale& why,
                       const UserFlags& user = {});

// The heading of the launch, printed before its first attempt.
ReportLines launch_heading_lines();

// One attempt the moment it ends: "  [plan] attempt 0: OOM", and the
// server's own line that gave the cause.
ReportLines attempt_lines(const ServerTrailEntry& entry);

// What a launch came to: the cache's part, what the ladder skipped, the
// costs of a remembered configuration, the warnings, then "BOOTED in ..." with
// its endpoint, log and memory, or the failure and its log. The endpoint is
// `endpoint_url` when given (a front door's, in front of the server), else
// the booted server's own.
ReportLines outcome_lines(const LaunchResult& result, const std::string& endpoint_url = "");

// The whole launch as the command line tells it: plan_lines, the context
// note, launch_heading_lines, attempt_lines of every attempt, outcome_lines.
ReportLines report_lines(const LaunchResult& result, const std::string& endpoint_url = "");

// The texts, one per line, each ended by "\n".
std::string report_text(const ReportLines& lines);

// [{"tone": "ok", "text": "..."}, ...]
Json to_json(const ReportLines& lines);

// The OpenAI endpoint of a server on `port`: "http://127.0.0.1:PORT/v1".
std::string endpoint(int port);

}  // namespace kelmarin
