// How long after the server is ready does launch() return, and what does the
// launcher itself cost in memory? Runs the stand-in llama-server (built with
// the tests as build/standins/llama-server, or LLAMA_SERVER_STANDIN) on
// loopback ports picked by the kernel.
//
//   build/bin/kelmarin_bench --benchmark_filter=Launcher
//
// Counters:
//   ready_to_return_s         mean time from the stand-in's "model loaded" line
//                             to the return of launch()
//   ready_to_return_median_s  the median of the same
//   heap_delta_B       heap in use after a launch and the server's stop,
//                      minus before (what one launch leaves behind)
//   maxrss_KiB         peak resident set of the benchmark process
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <vector>

#include "llama_server.h"
#include "support/gguf_writer.h"
#include "support/ports.h"
#include "util/host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path standin() {
  if (const char* p = std::getenv("LLAMA_SERVER_STANDIN")) return p;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "standins" / "llama-server";
}

// Seconds from the stand-in's start to its "model loaded" line, from the
// minutes.seconds.millis.micros prefix of its log.
double loaded_at(const fs::path& log) {
  std::ifstream in(log);
  static const std::regex line(R"(^(\d+)\.(\d+)\.(\d+)\.(\d+) I main: model loaded)");
  for (std::string s; std::getline(in, s);) {
    std::smatch m;
    if (std::regex_search(s, m, line)) {
      return std::stod(m[1]) * 60 + std::stod(m[2]) + std::stod(m[3]) / 1e3 + std::stod(m[4]) / 1e6;
    }
  }
  return -1;
}

void BM_LauncherReadyToReturn(benchmark::State& state) {
  const double load_s = static_cast<double>(state.range(0)) / 1000.0;
  const fs::path model = kelmarin::make_temp_file("launcher-bench-", ".gguf");
  kelmarin::testing::GgufWriter::llama("bench", 32, 8, 8192).write(model, 100'000'000);
  ::setenv("FAKE_LLAMA_LOAD_SECONDS", std::to_string(load_s).c_str(), 1);

  double ready_to_return = 0;
  std::vector<double> each;
  double heap_delta = 0;
  int n = 0;
  for (auto _ : state) {
    const std::size_t heap_before = mallinfo2().uordblks;
    const auto t0 = Clock::now();
    kelmarin::Attempt<kelmarin::ServerProcess> attempt;
    {
      kelmarin::LauncherOptions options;
      options.server_bin = standin();
      options.model = model;
      options.base_port = kelmarin::testing::free_port_block(1);
      options.boot_timeout = std::chrono::seconds(30);
      kelmarin::LlamaServerLauncher launcher(options);
      attempt = launcher.launch({"-c", "2048", "-ngl", "99"});
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(took);
    if (!attempt.ok) {
      state.SkipWithError(("launch failed: " + attempt.reason).c_str());
      break;
    }
    const fs::path log = attempt.detail["server_log"].get<std::string>();
    ready_to_return += took - loaded_at(log);
    each.push_back(took - loaded_at(log));
    (*attempt.handle)->terminate();
    (*attempt.handle)->wait(kelmarin::STOP_GRACE);
    attempt = {};
    fs::remove(log);
    heap_delta += static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before);
    ++n;
  }
  ::unsetenv("FAKE_LLAMA_LOAD_SECONDS");
  fs::remove(model);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  if (n > 0) {
    state.counters["ready_to_return_s"] = ready_to_return / n;
    std::sort(each.begin(), each.end());
    state.counters["ready_to_return_median_s"] =
        each.size() % 2 ? each[each.size() / 2] : (each[each.size() / 2 - 1] + each[each.size() / 2]) / 2;
    state.counters["heap_delta_B"] = heap_delta / n;
  }
  state.counters["maxrss_KiB"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_LauncherReadyToReturn)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1400)
    ->Arg(1600)
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
