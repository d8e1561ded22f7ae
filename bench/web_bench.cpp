// Requests per second of the web UI's two GET routes under 8 concurrent
// clients, and the web server's resident memory idle and under that load. Runs
// the real kelmarin-web (built beside this program in build/bin) on a loopback
// port picked by the kernel; each client opens a connection per request, as
// browsers do with an HTTP/1.0 server.
//
//   build/bin/kelmarin_bench --benchmark_filter=Web
//
// Counters:
//   items_per_second      answered requests per second, all clients together
//   server_rss_idle_KiB   the server's resident set after start, before any request
//   server_rss_load_KiB   the largest resident set sampled during the run
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/ports.h"
#include "util/host.h"
#include "util/http_client.h"
#include "util/listen_socket.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClients = 8;

// VmRSS of a process in KiB, from /proc; 0 when unreadable.
long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One kelmarin-web for the whole benchmark program, ended with it.
struct WebUnderTest {
  WebUnderTest() {
    port = kelmarin::testing::free_port_block(1);
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "kelmarin-web";
    log = kelmarin::make_temp_file("web-bench-", ".log");
    proc = kelmarin::Process::start({exe.string(), std::to_string(port)}, log);
    for (int i = 0; i < 500 && !kelmarin::accepts_connections(port, 100ms); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // settled
    idle_kib = rss_kib(proc->pid());
  }
  ~WebUnderTest() {
    proc->stop(2s);
    std::error_code ignored;
    fs::remove(log, ignored);
  }

  int port = 0;
  fs::path log;
  kelmarin::ProcessPtr proc;
  long idle_kib = 0;
};

WebUnderTest& web() {
  static WebUnderTest instance;
  return instance;
}

// One GET on a fresh connection; true when it was answered 200.
bool get(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.rfind("HTTP/1.0 200 ", 0) == 0;
}

void BM_WebGet(benchmark::State& state, const char* path) {
  WebUnderTest& w = web();
  const std::string request =
      std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(w.port) + "\r\n\r\n";

  // The first client samples the server's memory while the clients run.
  std::atomic<bool> running{true};
  std::atomic<long> peak{0};
  std::thread sampler;
  if (state.thread_index() == 0) {
    sampler = std::thread([&] {
      while (running) {
        peak = std::max(peak.load(), rss_kib(w.proc->pid()));
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  std::int64_t answered = 0;
  for (auto _ : state) {
    if (!get(w.port, request)) {
      state.SkipWithError("a request was not answered 200");
      break;
    }
    ++answered;
  }
  state.SetItemsProcessed(answered);

  if (state.thread_index() == 0) {
    running = false;
    sampler.join();
    // Counters add up over the threads: only the first one reports memory.
    state.counters["server_rss_idle_KiB"] = static_cast<double>(w.idle_kib);
    state.counters["server_rss_load_KiB"] = static_cast<double>(peak.load());
  }
}

BENCHMARK_CAPTURE(BM_WebGet, state, "/api/state")->Threads(kClients)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_WebGet, page, "/")->Threads(kClients)->UseRealTime()->MinTime(3.0);

}  // namespace
