// A stand-in for llama.cpp's llama-server, for tests. It takes the options the
// launcher passes, reads the model's metadata, pretends to load the model onto
// a simulated GPU and serves llama-server's routes on the given loopback port
// over HTTP/1.1, connections kept alive as llama-server keeps them:
//   GET  /health                       200 once loaded, else 503
//   POST /v1/chat/completions, /v1/completions (and without /v1)
//        answers, or server-sent events in chunks with "stream": true (and
//        a last event with the usage when stream_options.include_usage)
//   POST /v1/embeddings                a fixed small vector
//   GET  /v1/models                    the model (its --alias, else its path)
//   GET  /slots                        [{"id", "is_processing"}] per -np slot;
//        a completion holds a slot until it ends or its client leaves
//
// Like today's server it logs only to standard error, listens before the model
// is loaded (/health answers 503 "Loading model" meanwhile, then 200), exits
// with status 1 soon after a failed load, and reports a busy port before it
// loads anything. A first SIGTERM stops accepting connections and ends the
// program once no request is in flight; a second one ends it at once.
//
// Simulated GPU memory, in MiB, needed by a launch:
//   weights   model file size / layers * layers on the GPU (-ngl, 99 = all),
//             minus EXPERT_SHARE of a layer for each of the first -ncmoe
//             layers on a MoE model (their expert tensors stay on the CPU)
//   KV cache  layers on the GPU * kv_heads * head_dim * context
//             * (bytes per K element + bytes per V element)
//             f16 2, q8_0 34/32, q4_0 18/32 bytes; kv_heads = head_count_kv, else
//             head_count, else 8; head_dim = key_length, else
//             embedding_length / head_count, else 128; context = -c, where
//             absent or 0 means the model's training context (else 4096)
//   overhead  OVERHEAD_MIB
// When that exceeds the free memory the launch fails with a CUDA out-of-memory
// line and exit status 1.
//
// One GPU shared by every server that runs at once: when FAKE_GPU_FREE_MIB is
// unset and the FAKE_GPU_STATE file (of one card) holds "shared": "DIR", a
// ledger folder (relative to the state file's folder; support/gpu_ledger.h),
// the free memory is the card's ("free_mib" when given, else "total_mib")
// less what the other live servers recorded there. A server that loaded
// records its MiB there, under a lock that one load at a time holds while it
// checks and records, and removes the record when it exits; the record of a
// server that died unannounced (SIGKILL) stops counting with its process.
// The stand-in nvidia-smi reads the same ledger.
//
// Test knobs (environment variables):
//   FAKE_GPU_FREE_MIB            free GPU memory; unset means no limit
//   FAKE_GPU_STATE               JSON file; its "free_mib" is used when
//                                FAKE_GPU_FREE_MIB is unset, and its
//                                "shared" ledger as above
//   FAKE_LLAMA_LOAD_SECONDS      loading time (default 0.3)
//   FAKE_LLAMA_DIE_AFTER         exit 1, seconds after start
//   FAKE_LLAMA_NEVER_HEALTHY     "1": loads forever
//   FAKE_LLAMA_GENERATE_FAILS    "1": completions answer 500
//   FAKE_LLAMA_GENERATE_SECONDS  time one completion takes (default 0)
//   FAKE_LLAMA_REPLY_SECONDS     time a completion of more than one token
//                                takes, so a boot's one-token check stays
//                                quick while a chat is in flight for long
//   FAKE_LLAMA_REPLY             the content of a completion of more than one
//                                token, instead of "Hello from the stand-in
//                                server." (a one-token boot check still gets
//                                "Hello")
//   FAKE_LLAMA_TOKEN_SECONDS     pause before each piece of a streamed reply
//                                (default 0.05)
//   FAKE_LLAMA_CHAT_FILE         each completion request appends its body as a
//                                JSON line
//   FAKE_LLAMA_REFUSE_START      "1": exit 1 at once
//   FAKE_LLAMA_NEW_SERVER        "1": knows "--load-mode none", not --no-mmap
//   FAKE_LLAMA_NO_BUFFER_LOG     "1": logs no buffer sizes at any verbosity
//                                (as a build that words them otherwise); by
//                                default they are logged from -lv 4 on, in
//                                llama.cpp's words
//   FAKE_LLAMA_IGNORE_TERM       "1": stop requests are ignored (a hung server)
//   FAKE_LLAMA_ARGS_FILE         each start appends its arguments as a JSON line
//   FAKE_LLAMA_UNKNOWN_FLAG      a flag this build does not know (as an older
//                                build): refused like any unknown argument
//   FAKE_LLAMA_KEEPALIVE_SECONDS how long a kept connection may idle (default 5)
//   FAKE_LLAMA_REQUEST_LOG       each request appends its method, target and
//                                headers (names in lower case) as a JSON line
//   FAKE_LLAMA_STREAM_GATE       a path: a stream sends its first piece, then
//                                waits until that file exists
//   FAKE_LLAMA_MALFORMED         "head": every answer but /health's has a
//                                status line that is not HTTP; "chunks": a
//                                stream's chunked framing
//                                breaks after its first event
//
// It fails as the real server does where the real one would: an unknown
// argument ("error: invalid argument: X", before anything else), a model it
// cannot load (unreadable, or an architecture whose name starts with
// "unsupported": "error loading model architecture"), and a quantized V cache
// with flash attention off (-fa off, or LLAMA_ARG_FLASH_ATTN=off when -fa is
// not given: "quantized V cache requires flash_attn to be enabled").
//
// Like the real server, it takes API keys from LLAMA_API_KEY and --api-key
// (comma-separated; quoting is not read) and from the lines of --api-key-file
// (empty lines and lines starting with "#" left out; a file it cannot open
// ends it as the real server ends); with any key, every route but /health
// needs "Authorization: Bearer {one of them}" (or "X-Api-Key: {one}") and
// answers 401 without. A key is never printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gguf.h"
#include "support/gpu_ledger.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelmarin::Json;

constexpr double OVERHEAD_MIB = 256.0;
// From this -lv on the server logs its buffers; what it logs for the
// buffers the simulation has no figure of.
constexpr int BUFFER_LOG_VERBOSITY = 4;
constexpr double STANDIN_OUTPUT_MIB = 0.49;
constexpr double STANDIN_COMPUTE_MIB = 120.5;
constexpr double STANDIN_HOST_COMPUTE_MIB = 12.01;
constexpr double EXPERT_SHARE = 0.9;
constexpr double MIB = 1024.0 * 1024.0;
constexpr double DEFAULT_LOAD_SECONDS = 0.3;
constexpr std::chrono::seconds SOCKET_TIMEOUT{10};
constexpr std::chrono::milliseconds TICK{20};
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;

const Clock::time_point g_started = Clock::now();
std::atomic<bool> g_loaded{false};
std::atomic<bool> g_stopping{false};
std::atomic<int> g_in_flight{0};
// The API keys it takes (--api-key, --api-key-file, LLAMA_API_KEY); none:
// every request passes. Written before the first thread starts.
std::vector<std::string> g_keys;

// llama.cpp's log prefix: minutes.seconds.millis.micros since start, and a level.
void log_line(char level, const std::string& text) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - g_started).count();
  std::fprintf(stderr, "%lld.%02lld.%03lld.%03lld %c %s\n", static_cast<long long>(us / 60000000),
               static_cast<long long>(us / 1000000 % 60), static_cast<long long>(us / 1000 % 1000),
               static_cast<long long>(us % 1000), level, text.c_str());
  std::fflush(stderr);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  return env(name).value_or("") == "1";
}

double env_seconds(const char* name, double fallback) {
  const auto v = env(name);
  return v ? std::atof(v->c_str()) : fallback;
}

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The simulated GPU memory a load is measured against: a fixed amount, a
// card shared through a ledger, or no limit.
struct GpuBudget {
  std::optional<double> free_mib;  // the whole card's when shared
  std::optional<kelmarin::testing::GpuLedger> shared;
};

// The ledger this server recorded its memory in, once it did; the exits
// remove the record. Written once, before g_on_gpu.
std::optional<kelmarin::testing::GpuLedger> g_ledger;
std::atomic<bool> g_on_gpu{false};

void release_gpu() {
  if (g_on_gpu.exchange(false)) g_ledger->release(static_cast<int>(::getpid()));
}

GpuBudget gpu_budget() {
  if (auto v = env("FAKE_GPU_FREE_MIB")) return {std::atof(v->c_str()), std::nullopt};
  if (auto path = env("FAKE_GPU_STATE")) {
    std::ifstream in(*path);
    try {
      const Json state = Json::parse(in);
      if (auto ledger = kelmarin::testing::shared_ledger(state, *path))
        return {kelmarin::testing::shared_capacity_mib(state), std::move(ledger)};
      if (state.contains("gpus")) {
        // Several cards: the server spreads the model over all of them.
        double sum = 0.0;
        for (const auto& g : state["gpus"]) sum += g["free_mib"].get<double>();
        return {sum, std::nullopt};
      }
      if (state.contains("free_mib")) return {state["free_mib"].get<double>(), std::nullopt};
    } catch (...) {
    }
  }
  return {};
}

struct Options {
  std::string model, host = "127.0.0.1";
  std::string alias;
  int port = 8080;
  int parallel = 1;
  std::optional<long> ctx, ngl, ncmoe;
  std::string ctk = "f16", ctv = "f16";
  std::optional<std::string> fa;
  std::optional<std::string> mmproj, draft;
  bool mmproj_offload = true;
  std::vector<std::string> api_keys;
  int verbosity = 3;  // -lv; its default, as the real server's
};

// The keys the /v1/ endpoints accept; none: they are open.

void add_keys(std::vector<std::string>& keys, const std::string& row) {
  std::size_t start = 0;
  for (;;) {
    const auto comma = row.find(',', start);
    const std::string key = row.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!key.empty()) keys.push_back(key);
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

// What a vision projector takes beside its file while it encodes an image.
constexpr double MMPROJ_COMPUTE_MIB = 512.0;

double bytes_per_element(const std::string& type) {
  if (type == "q8_0") return 34.0 / 32.0;
  if (type == "q4_0") return 18.0 / 32.0;
  return 2.0;
}

[[noreturn]] void fail(const std::string& text);

double needed_mib(const kelmarin::ModelMeta& m, const Options& o) {
  const double layers = static_cast<double>(m.n_layers > 0 ? m.n_layers : 32);
  const double on_gpu = std::clamp(static_cast<double>(o.ngl.value_or(99)), 0.0, layers);
  const double per_layer = static_cast<double>(m.size_bytes) / MIB / layers;
  double weights = per_layer * on_gpu;
  if (m.is_moe)
    weights -= per_layer * EXPERT_SHARE * std::min(on_gpu, static_cast<double>(o.ncmoe.value_or(0)));
  const double kv_heads = static_cast<double>(m.n_head_kv > 0 ? m.n_head_kv : m.n_head > 0 ? m.n_head : 8);
  const double head_dim = static_cast<double>(m.head_dim                       ? *m.head_dim
                                              : (m.n_embd > 0 && m.n_head > 0) ? m.n_embd / m.n_head
                                                                               : 128);
  long ctx = o.ctx.value_or(0);
  if (ctx <= 0) ctx = m.n_ctx_train > 0 ? static_cast<long>(m.n_ctx_train) : 4096;
  const double kv = on_gpu * kv_heads * head_dim * static_cast<double>(ctx) *
                    (bytes_per_element(o.ctk) + bytes_per_element(o.ctv)) / MIB;
  double added = 0.0;
  std::error_code ec;
  if (o.mmproj && o.mmproj_offload) {
    const auto bytes = std::filesystem::file_size(*o.mmproj, ec);
    if (ec) fail("error: failed to load multimodal projector: " + *o.mmproj);
    added += static_cast<double>(bytes) / MIB + MMPROJ_COMPUTE_MIB;
  }
  if (o.draft) {
    const auto bytes = std::filesystem::file_size(*o.draft, ec);
    if (ec) fail("error: failed to load draft model: " + *o.draft);
    added += static_cast<double>(bytes) / MIB;
  }
  return weights + kv + OVERHEAD_MIB + added;
}

// The buffers of the simulated load, as llama.cpp logs them from -lv 4: the
// weights on the GPU ("CUDA0") and the rest of the file mapped on the CPU,
// the KV cache with its summary line, the output and compute buffers.
void log_buffers(const kelmarin::ModelMeta& m, const Options& o) {
  const double layers = static_cast<double>(m.n_layers > 0 ? m.n_layers : 32);
  const double on_gpu = std::clamp(static_cast<double>(o.ngl.value_or(99)), 0.0, layers);
  const double file = static_cast<double>(m.size_bytes) / MIB;
  const double gpu_weights = file / layers * on_gpu;
  const double kv = needed_mib(m, o) - gpu_weights - OVERHEAD_MIB;
  long ctx = o.ctx.value_or(0);
  if (ctx <= 0) ctx = m.n_ctx_train > 0 ? static_cast<long>(m.n_ctx_train) : 4096;
  char line[256];
  const auto say = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    log_line('I', line);
  };
  say("common_params_fit_impl: projected to use %d MiB of device memory vs. 8192 MiB of free device memory",
      static_cast<int>(needed_mib(m, o)));
  log_line('I', "common_fit_params: fitting params to free memory took 0.01 seconds");
  if (on_gpu > 0) say("load_tensors:        CUDA0 model buffer size = %8.2f MiB", gpu_weights);
  say("load_tensors:   CPU_Mapped model buffer size = %8.2f MiB", file - gpu_weights);
  say("llama_context:  CUDA_Host  output buffer size = %8.2f MiB", STANDIN_OUTPUT_MIB);
  say("llama_kv_cache:      CUDA0 KV buffer size = %8.2f MiB", kv);
  say("llama_kv_cache: size = %8.2f MiB (%6ld cells, %3d layers,  1/1 seqs), K (%s): %8.2f MiB, V (%s): %8.2f MiB", kv,
      ctx, static_cast<int>(layers), o.ctk.c_str(), kv / 2, o.ctv.c_str(), kv / 2);
  say("sched_reserve:      CUDA0 compute buffer size = %8.2f MiB", STANDIN_COMPUTE_MIB);
  say("sched_reserve:  CUDA_Host compute buffer size = %8.2f MiB", STANDIN_HOST_COMPUTE_MIB);
}

[[noreturn]] void fail(const std::string& text) {
  release_gpu();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void print_help(bool new_server) {
  std::printf(
      "usage: llama-server [options]\n\n"
      "-m,    --model FNAME        model path\n"
      "--host HOST                 ip address to listen (default: 127.0.0.1)\n"
      "--port PORT                 port to listen (default: 8080)\n"
      "-c,    --ctx-size N         size of the prompt context (default: 0, 0 = loaded from model)\n"
      "-ctk,  --cache-type-k TYPE  KV cache data type for K (default: f16)\n"
      "-ctv,  --cache-type-v TYPE  KV cache data type for V (default: f16)\n"
      "-fa,   --flash-attn [on|off|auto]\n"
      "-ngl,  --gpu-layers N       max. number of layers to store in VRAM\n"
      "-ncmoe, --n-cpu-moe N       keep the MoE weights of the first N layers in the CPU\n"
      "%s"
      "--version                   show version and build info\n",
      new_server ? "--load-mode MODE            how to load the model: mmap, none (default: mmap)\n"
                 : "--no-mmap                   do not memory-map model\n");
}

// The long spellings of the options it reads, as llama-server accepts them.
const std::map<std::string, std::string> LONG_FORMS = {
    {"--model", "-m"},         {"--ctx-size", "-c"},      {"--cache-type-k", "-ctk"}, {"--cache-type-v", "-ctv"},
    {"--flash-attn", "-fa"},   {"--gpu-layers", "-ngl"},  {"--n-gpu-layers", "-ngl"}, {"--n-cpu-moe", "-ncmoe"},
    {"--parallel", "-np"},     {"--mmproj", "-mm"},       {"--model-draft", "-md"},   {"--override-tensor", "-ot"},
};
// Options taken and ignored: they change nothing the stand-in simulates.
const std::vector<std::string> IGNORED_VALUED = {"--chat-template", "--rpc", "--temp", "--tensor-split", "-ts"};
const std::vector<std::string> IGNORED_SWITCHES = {"--jinja", "--mmap"};

Options parse(int argc, char** argv, bool new_server) {
  Options o;
  // Like llama-server, the LLAMA_ARG_* variables it knows set what the
  // command line does not.
  if (auto v = env("LLAMA_ARG_CTX_SIZE")) o.ctx = std::atol(v->c_str());
  if (auto v = env("LLAMA_ARG_N_GPU_LAYERS")) o.ngl = std::atol(v->c_str());
  if (auto v = env("LLAMA_ARG_CACHE_TYPE_K")) o.ctk = *v;
  if (auto v = env("LLAMA_ARG_CACHE_TYPE_V")) o.ctv = *v;
  if (auto v = env("LLAMA_ARG_MMPROJ")) o.mmproj = *v;
  if (auto v = env("LLAMA_ARG_MODEL_DRAFT")) o.draft = *v;
  if (auto v = env("LLAMA_API_KEY")) add_keys(o.api_keys, *v);
  const std::vector<std::string> valued = {"-m",   "--host", "--port", "-c",    "-ctk",
                                           "-ctv", "-fa",    "-ngl",   "-ncmoe", "-np", "-mm", "-md", "-ot"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (const auto it = LONG_FORMS.find(a); it != LONG_FORMS.end()) a = it->second;
    if (std::find(IGNORED_SWITCHES.begin(), IGNORED_SWITCHES.end(), a) != IGNORED_SWITCHES.end()) continue;
    if (a == "--no-mmproj-offload") {
      o.mmproj_offload = false;
      continue;
    }
    if (a == "--alias" || a == "-a") {
      if (i + 1 >= argc) fail("error while handling argument \"" + a + "\": expected value for argument");
      o.alias = argv[++i];
      continue;
    }
    if (std::find(IGNORED_VALUED.begin(), IGNORED_VALUED.end(), a) != IGNORED_VALUED.end()) {
      if (i + 1 >= argc) fail("error while handling argument \"" + a + "\": expected value for argument");
      ++i;
      continue;
    }
    if (a == "--api-key" || a == "--api-key-file") {
      if (i + 1 >= argc) fail("error while handling argument \"" + a + "\": expected value for argument");
      const std::string v = argv[++i];
      if (a == "--api-key") {
        add_keys(o.api_keys, v);
        continue;
      }
      std::ifstream in(v);
      if (!in)
        fail("error while handling argument \"--api-key-file\": error: failed to open file '" + v + "'");
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') o.api_keys.push_back(line);
      }
      continue;
    }
    if (a == "-v" || a == "--verbose" || a == "--log-verbose") {
      o.verbosity = 1000;
      continue;
    }
    if (a == "-lv" || a == "--verbosity" || a == "--log-verbosity") {
      if (i + 1 >= argc) fail("error while handling argument \"" + a + "\": expected value for argument");
      o.verbosity = std::atoi(argv[++i]);
      continue;
    }
    if (a == "--version") {
      std::fprintf(stderr, "version: 9999 (5t4nd1n)\nbuilt with stand-in for tests\n");
      std::exit(0);
    }
    if (a == "--help" || a == "-h") {
      print_help(new_server);
      std::exit(0);
    }
    if (a == "--no-mmap" && !new_server) continue;
    if (a == "--load-mode" && new_server) {
      if (i + 1 >= argc) fail("error while handling argument \"--load-mode\": expected value for argument");
      ++i;
      continue;
    }
    if (std::find(valued.begin(), valued.end(), a) == valued.end() || env("FAKE_LLAMA_UNKNOWN_FLAG") == a)
      fail("error: invalid argument: " + a);
    if (i + 1 >= argc) fail("error while handling argument \"" + a + "\": expected value for argument");
    const std::string v = argv[++i];
    if (a == "-m")
      o.model = v;
    else if (a == "--host")
      o.host = v;
    else if (a == "--port")
      o.port = std::atoi(v.c_str());
    else if (a == "-c")
      o.ctx = std::atol(v.c_str());
    else if (a == "-ctk")
      o.ctk = v;
    else if (a == "-ctv")
      o.ctv = v;
    else if (a == "-ngl")
      o.ngl = std::atol(v.c_str());
    else if (a == "-ncmoe")
      o.ncmoe = std::atol(v.c_str());
    else if (a == "-fa")
      o.fa = v;
    else if (a == "-mm")
      o.mmproj = v;
    else if (a == "-md")
      o.draft = v;
    else if (a == "-np")
      o.parallel = std::max(1, std::atoi(v.c_str()));
  }
  if (!o.fa) o.fa = env("LLAMA_ARG_FLASH_ATTN");
  return o;
}

// Loads the model: waits the loading time, then either fails as a GPU backend
// does when memory runs out, or becomes ready.
void load(const Options& o) {
  const double load_s = env_seconds("FAKE_LLAMA_LOAD_SECONDS", DEFAULT_LOAD_SECONDS);
  const auto die_after = env("FAKE_LLAMA_DIE_AFTER");
  const double die_s = die_after ? std::atof(die_after->c_str()) : -1;
  log_line('I', "srv    load_model: loading model '" + o.model + "'");
  if (die_after && die_s <= load_s) {
    sleep_seconds(die_s);
    fail("srv    operator(): simulated crash while loading");
  }
  sleep_seconds(load_s);
  kelmarin::ModelMeta meta;
  try {
    meta = kelmarin::read_meta(o.model);
  } catch (const std::exception& e) {
    log_line('E', std::string("llama_model_load: error loading model: ") + e.what());
    fail("main: exiting due to model loading error");
  }
  if (meta.arch && meta.arch->rfind("unsupported", 0) == 0) {
    log_line('E', "llama_model_load: error loading model: error loading model architecture: unknown model "
                  "architecture: '" + *meta.arch + "'");
    log_line('E', "llama_model_load_from_file_impl: failed to load model");
    fail("srv  server_run_i: exiting due to model loading error");
  }
  if (o.ctv != "f16" && o.fa == "off") {
    log_line('E', "llama_init_from_model: quantized V cache requires flash_attn to be enabled");
    log_line('E', "srv    load_model: failed to create_context with model '" + o.model + "'");
    fail("srv  server_run_i: exiting due to model loading error");
  }
  const double need = needed_mib(meta, o);
  GpuBudget budget = gpu_budget();
  bool fits = !budget.free_mib || need <= *budget.free_mib;
  if (budget.shared) {
    g_ledger = std::move(budget.shared);
    fits = !g_ledger->take(static_cast<int>(::getpid()), need, *budget.free_mib);
    g_on_gpu = fits;
  }
  if (!fits) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "ggml_backend_cuda_buffer_type_alloc_buffer: allocating %.2f MiB on device 0: "
                  "cudaMalloc failed: out of memory",
                  need);
    log_line('E', line);
    log_line('E', "llama_model_load: error loading model: unable to allocate CUDA0 buffer");
    fail("main: exiting due to model loading error");
  }
  if (o.verbosity >= BUFFER_LOG_VERBOSITY && !env_flag("FAKE_LLAMA_NO_BUFFER_LOG")) log_buffers(meta, o);
  if (!env_flag("FAKE_LLAMA_NEVER_HEALTHY")) {
    g_loaded = true;
    log_line('I', "main: model loaded");
  }
  if (die_after) {
    sleep_seconds(die_s - load_s);
    fail("srv    operator(): simulated crash while serving");
  }
}

// Ends the program once a stop was asked and no request is in flight; a second
// stop request ends it at once.
void watch_signals(sigset_t set) {
  int stops = 0;
  for (;;) {
    timespec tick{0, std::chrono::duration_cast<std::chrono::nanoseconds>(TICK).count()};
    const int sig = sigtimedwait(&set, nullptr, &tick);
    if ((sig == SIGTERM || sig == SIGINT) && !env_flag("FAKE_LLAMA_IGNORE_TERM")) {
      ++stops;
      g_stopping = true;
      if (stops >= 2) {
        release_gpu();
        std::_Exit(0);
      }
    }
    if (g_stopping && g_in_flight == 0) {
      log_line('I', "srv    operator(): cleaning up before exit...");
      release_gpu();
      std::_Exit(0);
    }
  }
}

// ---- HTTP -------------------------------------------------------------------

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool close = false;                          // the client asked to close after it
};

// Reads the next request of a kept connection; `pending` holds what was read
// beyond the last one. Nothing when the client closed, idled out or sent
// something unreadable.
std::optional<Request> read_request(int fd, std::string& pending) {
  char buf[4096];
  std::size_t header_end = std::string::npos;
  while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.empty()) {
      // Between requests a kept connection may idle this long, as
      // llama-server's does.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(env_seconds("FAKE_LLAMA_KEEPALIVE_SECONDS", 5) * 1000)) <= 0)
        return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || pending.size() > MAX_REQUEST_BYTES) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  Request r;
  const std::string head = pending.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const bool http10 = first.substr(sp2 + 1) == "HTTP/1.0";
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    line_end = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto v = line.find_first_not_of(' ', colon + 1);
    r.headers[name] = v == std::string::npos ? "" : line.substr(v);
  }
  std::size_t length = 0;
  if (const auto it = r.headers.find("content-length"); it != r.headers.end())
    length = std::strtoul(it->second.c_str(), nullptr, 10);
  if (length > MAX_REQUEST_BYTES) return std::nullopt;
  std::string connection = r.headers.count("connection") ? r.headers["connection"] : "";
  std::transform(connection.begin(), connection.end(), connection.begin(), [](unsigned char c) { return std::tolower(c); });
  r.close = connection == "close" || (http10 && connection != "keep-alive");
  pending.erase(0, header_end + 4);
  while (pending.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  r.body = pending.substr(0, length);
  pending.erase(0, length);
  return r;
}

bool send_all(int fd, const std::string& s) {
  std::size_t sent = 0;
  while (sent < s.size()) {
    const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void respond(int fd, int status, const std::string& body, bool close) {
  static const std::map<int, std::string> reasons = {{200, "OK"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {404, "Not Found"},
                                                     {500, "Internal Server Error"},
                                                     {503, "Service Unavailable"}};
  const auto it = reasons.find(status);
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + (it == reasons.end() ? "Error" : it->second) +
                   "\r\nContent-Type: application/json; charset=utf-8\r\nAccess-Control-Allow-Origin: *"
                   "\r\nContent-Length: " + std::to_string(body.size()) +
                   (close ? "\r\nConnection: close" : "\r\nConnection: keep-alive") + "\r\n\r\n" + body);
}

std::string error_body(int code, const std::string& message, const std::string& type) {
  return kelmarin::dump_json(Json{{"error", Json{{"message", message}, {"type", type}, {"code", code}}}});
}

// True when the client closed its side of the connection.
bool client_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// ---- slots, as llama-server's /slots shows them -------------------------------

std::mutex g_slots_mu;
std::condition_variable g_slot_free;
std::vector<bool> g_busy;  // one per slot; guarded by g_slots_mu

// Takes a free slot, waiting for one; returns its index.
int take_slot() {
  std::unique_lock<std::mutex> lock(g_slots_mu);
  for (;;) {
    for (std::size_t i = 0; i < g_busy.size(); ++i) {
      if (!g_busy[i]) {
        g_busy[i] = true;
        return static_cast<int>(i);
      }
    }
    g_slot_free.wait(lock);
  }
}

void free_slot(int slot) {
  {
    std::lock_guard<std::mutex> lock(g_slots_mu);
    g_busy[static_cast<std::size_t>(slot)] = false;
  }
  g_slot_free.notify_one();
  log_line('I', "slot      release: id  " + std::to_string(slot) + " | task 0 | stop processing");
}

std::string slots_json() {
  std::lock_guard<std::mutex> lock(g_slots_mu);
  Json out = Json::array();
  for (std::size_t i = 0; i < g_busy.size(); ++i)
    out.push_back(Json{{"id", static_cast<int>(i)}, {"is_processing", static_cast<bool>(g_busy[i])}});
  return kelmarin::dump_json(out);
}

// ---- completions ---------------------------------------------------------------

std::size_t words_in(const Json& request) {
  std::size_t n = 0;
  const auto count = [&n](const std::string& text) {
    bool in_word = false;
    for (char c : text) {
      const bool blank = c == ' ' || c == '\n' || c == '\t';
      if (!blank && !in_word) ++n;
      in_word = !blank;
    }
  };
  if (request.contains("messages") && request["messages"].is_array())
    for (const auto& m : request["messages"])
      if (m.is_object() && m.contains("content") && m["content"].is_string()) count(m["content"].get<std::string>());
  if (request.contains("prompt") && request["prompt"].is_string()) count(request["prompt"].get<std::string>());
  return std::max<std::size_t>(n, 1);
}

std::vector<std::string> pieces_of(const std::string& content) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find(' ', at);
    end = end == std::string::npos ? content.size() : end + 1;
    out.push_back(content.substr(at, end - at));
    at = end;
  }
  return out;
}

bool send_chunk(int fd, const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return send_all(fd, size + data + "\r\n");
}

// Server-sent events as llama-server sends them, in chunks: one "data:" event
// per piece (a word and the blank after it), the usage when asked for, then
// "data: [DONE]". Ends early, and returns false, when the client goes, as a
// stopped generation does.
bool stream_reply(int fd, const std::string& content, bool chat, bool usage, std::size_t prompt_tokens) {
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
               "Access-Control-Allow-Origin: *\r\nTransfer-Encoding: chunked\r\n\r\n");
  const double pause_s = env_seconds("FAKE_LLAMA_TOKEN_SECONDS", 0.05);
  const auto pieces = pieces_of(content);
  const bool malformed = env("FAKE_LLAMA_MALFORMED").value_or("") == "chunks";
  const auto gate = env("FAKE_LLAMA_STREAM_GATE");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto until = Clock::now() + std::chrono::duration<double>(pause_s);
    while (Clock::now() < until) {
      if (client_gone(fd)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (client_gone(fd)) return false;
    const Json choice = chat ? Json{{"index", 0}, {"delta", Json{{"content", pieces[i]}}}}
                             : Json{{"index", 0}, {"text", pieces[i]}};
    const Json chunk = {{"choices", Json::array({choice})},
                        {"object", chat ? "chat.completion.chunk" : "text_completion"}};
    if (!send_chunk(fd, "data: " + kelmarin::dump_json(chunk) + "\n\n")) return false;
    if (malformed && i == 0) {
      send_all(fd, "zz\r\nnot a chunk\r\n");
      return false;
    }
    if (i == 0 && gate) {
      while (!std::filesystem::exists(*gate)) {
        if (client_gone(fd)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (usage) {
    const Json last = {{"choices", Json::array()},
                       {"usage", Json{{"completion_tokens", pieces.size()},
                                      {"prompt_tokens", prompt_tokens},
                                      {"total_tokens", pieces.size() + prompt_tokens}}}};
    send_chunk(fd, "data: " + kelmarin::dump_json(last) + "\n\n");
  }
  send_chunk(fd, "data: [DONE]\n\n");
  return send_all(fd, "0\r\n\r\n");
}

// Answers a completion; false when the connection cannot serve another
// request.
bool complete(int fd, const Request& r, bool chat) {
  if (env_flag("FAKE_LLAMA_GENERATE_FAILS")) {
    respond(fd, 500, error_body(500, "simulated generation failure", "server_error"), r.close);
    return !r.close;
  }
  Json request;
  try {
    request = Json::parse(r.body);
  } catch (...) {
    respond(fd, 400, error_body(400, "invalid JSON in request body", "invalid_request_error"), r.close);
    return !r.close;
  }
  const int slot = take_slot();
  log_line('I', "slot launch_slot_: id  " + std::to_string(slot) + " | task 0 | processing task");
  struct Release {
    int slot;
    ~Release() { free_slot(slot); }
  } release{slot};
  if (const auto path = env("FAKE_LLAMA_CHAT_FILE")) {
    std::ofstream(*path, std::ios::app) << kelmarin::dump_json(request) << "\n";
  }
  const int max_tokens = request.value("max_tokens", 16);
  double take_s = env_seconds("FAKE_LLAMA_GENERATE_SECONDS", 0);
  if (max_tokens > 1) take_s += env_seconds("FAKE_LLAMA_REPLY_SECONDS", 0);
  const auto until = Clock::now() + std::chrono::duration<double>(take_s);
  while (Clock::now() < until) {
    if (client_gone(fd)) return false;
    std::this_thread::sleep_for(TICK);
  }
  const std::string content =
      max_tokens <= 1 ? "Hello" : env("FAKE_LLAMA_REPLY").value_or("Hello from the stand-in server.");
  const std::size_t prompt_tokens = words_in(request);
  if (request.value("stream", false)) {
    const bool usage = request.contains("stream_options") && request["stream_options"].is_object() &&
                       request["stream_options"].value("include_usage", false);
    return stream_reply(fd, content, chat, usage, prompt_tokens) && !r.close;
  }
  const std::size_t generated = pieces_of(content).size();
  const Json choice = chat ? Json{{"finish_reason", "length"},
                                  {"index", 0},
                                  {"message", Json{{"role", "assistant"}, {"content", content}}}}
                           : Json{{"finish_reason", "length"}, {"index", 0}, {"text", content}};
  Json reply = {{"choices", Json::array({choice})},
                {"created", 0},
                {"model", "stand-in"},
                {"object", chat ? "chat.completion" : "text_completion"},
                {"usage", Json{{"completion_tokens", generated},
                               {"prompt_tokens", prompt_tokens},
                               {"total_tokens", generated + prompt_tokens}}},
                {"id", "chatcmpl-standin"}};
  respond(fd, 200, kelmarin::dump_json(reply), r.close);
  return !r.close;
}

// Each request's method, target and headers as a JSON line, for tests that
// check what reached the server.
void log_request(const Request& r) {
  const auto path = env("FAKE_LLAMA_REQUEST_LOG");
  if (!path) return;
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::ofstream(*path, std::ios::app) << kelmarin::dump_json(Json{{"method", r.method}, {"target", r.target},
                                                                  {"headers", headers}})
                                      << "\n";
}

bool authorized(const Request& r) {
  if (g_keys.empty()) return true;
  std::string given;
  if (const auto it = r.headers.find("authorization"); it != r.headers.end()) given = it->second;
  if (given.empty())
    if (const auto it = r.headers.find("x-api-key"); it != r.headers.end()) given = it->second;
  if (given.rfind("Bearer ", 0) == 0) given = given.substr(7);
  return std::find(g_keys.begin(), g_keys.end(), given) != g_keys.end();
}

// One request's answer; false when the connection is to close.
bool answer(int fd, const Request& r, const Options& o) {
  log_request(r);
  const std::string loading = error_body(503, "Loading model", "unavailable_error");
  std::string path = r.target.substr(0, r.target.find('?'));
  if (r.method == "GET" && path == "/health") {
    respond(fd, g_loaded ? 200 : 503, g_loaded ? R"({"status":"ok"})" : loading, r.close);
    return !r.close;
  }
  if (env("FAKE_LLAMA_MALFORMED").value_or("") == "head") {
    send_all(fd, "HTTP/1.1 twohundred OK\r\nContent-Length: 2\r\n\r\n{}");
    return false;
  }
  if (!authorized(r)) {
    respond(fd, 401, error_body(401, "Invalid API Key", "authentication_error"), r.close);
    return !r.close;
  }
  if (!g_loaded) {
    respond(fd, 503, loading, r.close);
    return !r.close;
  }
  if (r.method == "GET" && path == "/slots") {
    respond(fd, 200, slots_json(), r.close);
    return !r.close;
  }
  if (r.method == "GET" && (path == "/v1/models" || path == "/models")) {
    const std::string id = o.alias.empty() ? o.model : o.alias;
    respond(fd, 200,
            kelmarin::dump_json(Json{{"object", "list"},
                                     {"data", Json::array({Json{{"id", id}, {"object", "model"}, {"owned_by", "llamacpp"}}})}}),
            r.close);
    return !r.close;
  }
  if (r.method == "POST" && (path == "/v1/chat/completions" || path == "/chat/completions")) return complete(fd, r, true);
  if (r.method == "POST" && (path == "/v1/completions" || path == "/completions")) return complete(fd, r, false);
  if (r.method == "POST" && (path == "/v1/embeddings" || path == "/embeddings")) {
    Json request = Json::parse(r.body, nullptr, false);
    const std::size_t tokens = request.is_object() ? words_in(request) : 1;
    respond(fd, 200,
            kelmarin::dump_json(Json{{"object", "list"},
                                     {"data", Json::array({Json{{"object", "embedding"}, {"index", 0},
                                                                {"embedding", Json::array({0.25, -0.5, 1.0})}}})},
                                     {"usage", Json{{"prompt_tokens", tokens}, {"total_tokens", tokens}}}}),
            r.close);
    return !r.close;
  }
  respond(fd, 404, error_body(404, "File Not Found", "not_found_error"), r.close);
  return !r.close;
}

void serve(int fd, Options o) {
  timeval tv{static_cast<time_t>(SOCKET_TIMEOUT.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string pending;
  while (!g_stopping) {
    const auto r = read_request(fd, pending);
    if (!r) break;
    ++g_in_flight;
    const bool keep = answer(fd, *r, o);
    --g_in_flight;
    if (!keep) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const bool new_server = env_flag("FAKE_LLAMA_NEW_SERVER");
  const Options o = parse(argc, argv, new_server);
  g_keys = o.api_keys;
  g_busy.assign(static_cast<std::size_t>(o.parallel), false);

  if (const auto path = env("FAKE_LLAMA_ARGS_FILE")) {
    std::ofstream(*path, std::ios::app)
        << kelmarin::dump_json(Json(std::vector<std::string>(argv, argv + argc))) << "\n";
  }
  log_line('I', "build: 9999 (5t4nd1n) with stand-in for tests");
  if (env_flag("FAKE_LLAMA_REFUSE_START")) fail("error: the stand-in was told not to start");

  // Stop requests are taken by one thread with sigtimedwait; block them in
  // every thread before any is created.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    log_line('E', "srv    init: couldn't bind HTTP server socket, hostname: " + o.host +
                      ", port: " + std::to_string(o.port));
    fail("main: exiting due to HTTP server error");
  }
  log_line('I', "main: server is listening on http://" + o.host + ":" + std::to_string(o.port) +
                    " - starting the main loop");

  std::thread(watch_signals, stop_signals).detach();
  std::thread([o] { load(o); }).detach();

  while (!g_stopping) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(TICK.count())) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (g_stopping) {
      ::close(fd);
      break;
    }
    std::thread(serve, fd, o).detach();
  }
  ::close(listener);
  // The signal thread ends the program once the requests in flight are done.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
