#include "launch_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>


namespace kelmarin {
namespace {

// A booted server as the report sees it: there, nothing more.
class RunningProcess : public Process {
 public:
  int pid() const override { return 4242; }
  std::optional<int> poll() override { return std::nullopt; }
  std::optional<int> wait(std::optional<std::chrono::milliseconds>) override { return std::nullopt; }
  void terminate() override {}
  void kill() override {}
};

std::vector<std::string> texts(const ReportLines& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

bool has(const ReportLines& lines, Tone tone, const std::string& text) {
  return std::find(lines.begin(), lines.end(), ReportLine{tone, text}) != lines.end();
}

LaunchResult result(bool booted) {
  LaunchResult r;
  if (booted) {
    r.proc = std::make_shared<RunningProcess>();
    r.port = 8081;
  }
  r.working = {"-c", "4096", "-ngl", "99"};
  r.why.flags = r.working;
  r.meta.path = "/models/m.gguf";
  r.gpu = GpuInfo{"NVIDIA", "G", "measured", 8.0, 12.0};
  r.trail = {ServerTrailEntry{"plan", 0, 8080, r.working, "OOM", "/logs/a.log", std::nullopt},
             ServerTrailEntry{"plan", 1, 8081, r.working, booted ? "BOOTED" : "exited", "/logs/b.log",
                              booted ? std::nullopt : std::optional<std::string>("error: \x1b[31mbad")}};
  r.elapsed_s = 2.5;
  r.persisted = booted;
  return r;
}

TEST(LaunchReport, CacheLineForEveryOutcome) {
  const std::string miss = "  [cache] nothing persisted for this (machine, model, ctx) \u2014 planned from scratch";
  struct Case {
    CacheOutcome cache;
    bool booted;
    bool persisted;
    ReportLine line;
  } cases[] = {
      {CacheOutcome::Hit, true, false, {Tone::Ok, "  [cache] known-good config booted directly (hit #3, skipped the plan)"}},
      {CacheOutcome::Stale, true, true,
       {Tone::Warn, "  [cache] persisted config no longer boots \u2014 superseded (kept as history), replanned"}},
      {CacheOutcome::Miss, true, true, {Tone::Muted, miss + ", now persisted"}},
      {CacheOutcome::Miss, true, false, {Tone::Muted, miss + "; not persisted (the store failed)"}},
      {CacheOutcome::Miss, false, false, {Tone::Muted, miss + "; nothing booted, nothing persisted"}},
      {CacheOutcome::Bypassed, true, true, {Tone::Muted, "  [cache] --no-cache: persisted configs ignored for this run"}},
  };
  for (const auto& c : cases) {
    LaunchResult r = result(c.booted);
    r.cache = c.cache;
    r.cache_hits = 3;
    r.persisted = c.persisted;
    const ReportLines lines = outcome_lines(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.line) << c.line.text;
    // Only a configuration that boots and is not written nor a hit is said to
    // be forgotten.
    EXPECT_EQ(has(lines, Tone::Warn,
                  "warning: this configuration was not remembered; the next launch plans it again."),
              c.booted && !c.persisted && c.cache != CacheOutcome::Hit)
        << c.line.text;
  }
}

TEST(LaunchReport, BootedSaysEndpointConfigLogAndMemory) {
  const ReportLines lines = outcome_lines(result(true));
  EXPECT_TRUE(has(lines, Tone::Ok,
                  "BOOTED in 2.5s. OpenAI endpoint: http://127.0.0.1:8081/v1   (config: -c 4096 -ngl 99)"));
  EXPECT_TRUE(has(lines, Tone::Muted, "server log: /logs/b.log"));
  // Without an estimate or an allocation only the planned total is said.
  EXPECT_TRUE(has(lines, Tone::Muted, "memory  : planned not estimated; allocated: not reported by the server"));
}

TEST(LaunchReport, FailuresAreWordedOnceAndOutsideTextMadePrintable) {
  LaunchResult r = result(false);
  const ReportLines failed = outcome_lines(r);
  EXPECT_EQ(failed.back(), (ReportLine{Tone::Muted, "server log: /logs/b.log"}));
  EXPECT_TRUE(has(failed, Tone::Warn, failure_summary(r.trail)));

  r.all_pinned = true;
  r.skipped = {"kv: pinned by your -ctk", "offload: pinned by your -ngl"};
  EXPECT_TRUE(has(outcome_lines(r), Tone::Warn,
                  "FAILED to boot, and your flags pin every axis the ladder could give up (kv: pinned by your "
                  "-ctk; offload: pinned by your -ngl): nothing was left to try. Loosen one of them."));

  // The server's own line cannot colour the terminal or the page.
  const ReportLines attempt = attempt_lines(r.trail[1]);
  EXPECT_EQ(texts(attempt), (std::vector<std::string>{"  [plan] attempt 1: exited", "      server said: error: \\x1b[31mbad"}));
}

TEST(LaunchReport, WholeReportInTheCommandLinesOrder) {
  LaunchResult r = result(true);
  r.meta.name = "Tiny";
  r.why.strategy = "full offload";
  const std::vector<std::string> all = texts(report_lines(r));
  const auto at = [&](const std::string& text) {
    const auto it = std::find(all.begin(), all.end(), text);
    EXPECT_NE(it, all.end()) << text;
    return it - all.begin();
  };
  const auto order = {at("=== Kelmarin \u2014 honest plan ==="), at("plan  : full offload"),
                      at("=== launching with OOM-recovery (cache-aware) ==="), at("  [plan] attempt 0: OOM"),
                      at("  [plan] attempt 1: BOOTED"),
                      at("BOOTED in 2.5s. OpenAI endpoint: http://127.0.0.1:8081/v1   (config: -c 4096 -ngl 99)")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  const Json json = to_json(report_lines(r));
  ASSERT_EQ(json.size(), all.size());
  EXPECT_EQ(json[1], (Json{{"tone", "plain"}, {"text", "=== Kelmarin \u2014 honest plan ==="}}));
}

}  // namespace
}  // namespace kelmarin
