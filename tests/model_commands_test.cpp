#include "model_commands.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>

#include "store.h"
#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/process_table.h"
#include "support/stand_in_hub.h"
#include "util/json.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using testing::GgufWriter;
using testing::StandInHub;

const std::string kBin = KELMARIN_BIN_DIR;

ModelMeta meta_of(double size_gb, std::int64_t layers, std::int64_t experts = 0) {
  ModelMeta m;
  m.path = "m.gguf";
  m.size_gb = size_gb;
  m.size_bytes = static_cast<std::int64_t>(size_gb * 1e9);
  m.n_layers = layers;
  m.n_head_kv = 8;
  m.head_dim = 128;
  m.n_ctx_train = 131072;
  m.n_experts = experts;
  m.is_moe = experts > 1;
  return m;
}

GpuInfo gpu_of(double free_gb) {
  if (free_gb == 0.0) return GpuInfo{"CPU", "no GPU detected", "none", 0.0, 0.0, {}};
  return GpuInfo{"NVIDIA", "Example GPU", "measured", free_gb + 1.0, free_gb, {}};
}

TEST(FitVerdictTest, Table) {
  struct Case {
    const char* what;
    ModelMeta meta;
    double free_gb;
    std::optional<double> ram;
    FlagList user;
    const char* verdict;
  };
  const Case cases[] = {
      {"fits", meta_of(4.92, 32), 23.5, 64.0, {}, "fits on the GPU"},
      {"dense, partly", meta_of(8.1, 40), 6.8, 64.0, {}, "partial offload (25 of 40 layers)"},
      {"MoE experts on the CPU", meta_of(17.3, 48, 128), 6.8, 64.0, {}, "partial offload (14 of 48 layers)"},
      {"the CPU share exceeds RAM", meta_of(40.0, 40), 6.8, 16.0, {}, "does not fit"},
      {"RAM unknown: no such check", meta_of(40.0, 40), 6.8, std::nullopt, {}, "partial offload (5 of 40 layers)"},
      {"no GPU", meta_of(4.92, 32), 0.0, 64.0, {}, "CPU only"},
      {"no GPU, too little RAM", meta_of(40.0, 40), 0.0, 16.0, {}, "does not fit"},
      {"the user's own -ngl 0", meta_of(4.92, 32), 23.5, 64.0, {"-ngl", "0"}, "CPU only"},
      {"the user's own layers", meta_of(4.92, 32), 23.5, 64.0, {"--n-gpu-layers", "20"},
       "partial offload (20 of 32 layers)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_verdict(c.meta, gpu_of(c.free_gb), 8192, c.user, c.ram), c.verdict) << c.what;
  // The layers named are the plan's own.
  const auto [flags, why] = plan(meta_of(8.1, 40), 6.8, 8192);
  EXPECT_EQ(flags, (FlagList{"-c", "8192", "-ctk", "q4_0", "-ctv", "q4_0", "-ngl", "25"}));
}

PullEvent progress(std::uint64_t done, std::uint64_t total, double rate = 0.0) {
  PullEvent e;
  e.kind = PullEvent::Kind::Progress;
  e.file = "o/r/m.gguf";
  e.done = done;
  e.total = total;
  e.bytes_per_second = rate;
  return e;
}

TEST(PullPrinterTest, APipeGetsALineEveryFivePercentAndATerminalOneLineInPlace) {
  std::ostringstream pipe;
  PullPrinter to_pipe(pipe, false);
  PullEvent start;
  start.kind = PullEvent::Kind::Start;
  start.file = "o/r/m.gguf";
  start.total = 1000;
  to_pipe(start);
  for (std::uint64_t done = 0; done <= 1000; done += 10) to_pipe(progress(done, 1000));
  std::vector<std::string> lines;
  std::istringstream in(pipe.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 21u);  // the start, then 5 %, 10 %, ... 100 %
  EXPECT_EQ(lines[1], "o/r/m.gguf: 50 bytes of 1000 bytes (5%)");
  EXPECT_EQ(lines.back(), "o/r/m.gguf: 1000 bytes of 1000 bytes (100%)");

  std::ostringstream tty;
  PullPrinter to_tty(tty, true);
  to_tty(progress(1'000'000'000, 4'000'000'000, 50e6));
  to_tty(progress(2'000'000'000, 4'000'000'000, 50e6));
  PullEvent done;
  done.kind = PullEvent::Kind::Done;
  done.file = "o/r/m.gguf";
  done.message = "verified";
  to_tty(done);
  EXPECT_EQ(tty.str(),
            "\r\x1b[Ko/r/m.gguf: 1.00 GB of 4.00 GB (25%), 50.0 MB/s, 60 s left"
            "\r\x1b[Ko/r/m.gguf: 2.00 GB of 4.00 GB (50%), 50.0 MB/s, 40 s left"
            "\r\x1b[Ko/r/m.gguf: verified\n");
}

TEST(PullPrinterTest, AServerSentEventIsOneDataLineOfJson) {
  PullEvent e = progress(500, 1000);
  e.message = "two\nlines";
  const std::string sse = pull_event_sse(e);
  ASSERT_TRUE(sse.starts_with("event: pull\ndata: {"));
  ASSERT_TRUE(sse.ends_with("}\n\n"));
  const std::string data = sse.substr(std::string("event: pull\ndata: ").size());
  EXPECT_EQ(data.find('\n'), data.size() - 2);
  const Json j = parse_json(data);
  EXPECT_EQ(j["kind"], "progress");
  EXPECT_EQ(j["done"], 500);
  EXPECT_EQ(j["total"], 1000);
  EXPECT_EQ(j["text"], "o/r/m.gguf: 500 bytes of 1000 bytes (50%)");
  EXPECT_EQ(j["seconds_left"], nullptr);  // no rate yet
  EXPECT_EQ(to_json(progress(500, 1000, 120.0))["seconds_left"], 5);  // 4.2 s, rounded up
  EXPECT_EQ(to_json(progress(1000, 1000, 120.0))["seconds_left"], nullptr);

  PullResult r;
  r.model = {"/lib/o/r/m.gguf"};
  EXPECT_EQ(pull_result_sse(r),
            "event: done\ndata: {\"model\": [\"/lib/o/r/m.gguf\"], \"projector\": null, \"offline\": false, "
            "\"bytes_received\": 0}\n\n");
  EXPECT_EQ(pull_failure_sse("no\nway", true), "event: failed\ndata: {\"error\": \"no\\nway\", \"cancelled\": true}\n\n");
}

// The commands as a user runs them, in a home of their own.
class ModelCommandsTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path library() const { return home() / ".local" / "share" / "kelmarin" / "models"; }
  fs::path db() const { return dir_.path() / "configs.db"; }

  std::map<std::string, std::optional<std::string>> env() const {
    auto e = tools_.env();  // no GPU tool: the CPU record
    e["HOME"] = home().string();
    e["QUINDLE_DB"] = db().string();
    for (const char* unset : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "HF_HOME", "HF_HUB_CACHE",
                              "HF_TOKEN", "HF_TOKEN_PATH", "LLAMA_CACHE", "HF_ENDPOINT"})
      e[unset] = std::nullopt;
    return e;
  }

  testing::ToolRun kelmarin(const std::vector<std::string>& args,
                            std::map<std::string, std::optional<std::string>> extra = {}) {
    Argv argv = {kBin + "/kelmarin"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    return testing::run_with_env(argv, e);
  }

  testing::TempDir dir_;
  testing::FakeGpuTools tools_{fs::path(KELMARIN_STANDIN_DIR) / "fake-gpu-tool", {}};
};

TEST_F(ModelCommandsTest, ModelsListsEveryFolderWithItsLastBootAndRmRemovesOnlyPulledModels) {
  const fs::path pulled = library() / "o" / "r" / "Demo-Q4_K_M.gguf";
  fs::create_directories(pulled.parent_path());
  GgufWriter::llama("Demo").u32("general.file_type", 15).write(pulled);
  const fs::path cached = home() / ".cache" / "huggingface" / "hub" / "models--org--Other" / "snapshots" / "abc" /
                          "Other-Q8_0.gguf";
  fs::create_directories(cached.parent_path());
  GgufWriter::llama("Other").u32("general.file_type", 7).write(cached);
  const fs::path broken = dir_.path() / "mine" / "broken.gguf";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "not a model";
  // This machine booted the pulled model two rungs down the ladder.
  {
    testing::ScopedEnv scoped;
    for (const auto& [k, v] : env()) scoped.set(k, v);
    const std::vector<Json> trail = {Json{{"phase", "plan"}, {"attempt", 0}}, Json{{"phase", "plan"}, {"attempt", 2}}};
    ConfigStore::open(db()).record_success({machine_fingerprint(detect()), model_hash(pulled), 8192},
                                           {{"-c", "4096"}, trail, "v1", "Demo", pulled.string()});
  }

  const auto r = kelmarin({"models", "--json", "--models-dir", (dir_.path() / "mine").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json doc = parse_json(r.out);
  ASSERT_EQ(doc["models"].size(), 3u) << r.out;
  const Json& broken_entry = doc["models"][0];
  EXPECT_EQ(broken_entry["name"], "broken");
  EXPECT_EQ(broken_entry["usable"], false);
  EXPECT_NE(broken_entry["unusable"].get<std::string>().find("is not a GGUF file"), std::string::npos);
  EXPECT_TRUE(broken_entry["verdict"].is_null());
  const Json& demo = doc["models"][1];
  EXPECT_EQ(demo["name"], "demo-q4_k_m");
  EXPECT_EQ(demo["origin"], "kelmarin");
  EXPECT_EQ(demo["source"], "o/r");
  EXPECT_EQ(demo["quant"], "Q4_K_M");
  EXPECT_EQ(demo["arch"], "llama");
  EXPECT_EQ(demo["n_ctx_train"], 131072);
  EXPECT_EQ(demo["verdict"], "CPU only");
  EXPECT_EQ(demo["last_boot"]["rung"], 2);
  EXPECT_EQ(demo["last_boot"]["flags"], Json::array({"-c", "4096"}));
  const Json& other = doc["models"][2];
  EXPECT_EQ(other["origin"], "huggingface");
  EXPECT_EQ(other["quant"], "Q8_0");
  EXPECT_TRUE(other["last_boot"].is_null());
  EXPECT_EQ(doc["total_bytes"], fs::file_size(pulled) + fs::file_size(cached) + fs::file_size(broken));
  EXPECT_EQ(doc["library_bytes"], fs::file_size(pulled));

  const auto text = kelmarin({"models"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("last boot: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("rung 2 (2 steps down the ladder): -c 4096"), std::string::npos) << text.out;

  const auto refused = kelmarin({"rm", "other-q8_0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Kelmarin removes only the models it pulled"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(cached));
  const auto removed = kelmarin({"rm", "demo-q4_k_m"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(pulled));
  EXPECT_FALSE(fs::exists(library() / "o"));
  EXPECT_EQ(kelmarin({"rm", "demo-q4_k_m"}).exit_code, 1);
}

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

TEST_F(ModelCommandsTest, CtrlCKeepsThePartAndTheNextPullResumesIt) {
  // Half of it is no whole number of the pieces a pull gathers before it
  // writes: what arrived before the stall must reach the disk all the same.
  const std::size_t size = (4 << 20) + 2 * 12345;
  const fs::path repos = dir_.path() / "repos";
  fs::create_directories(repos / "o" / "r");
  const std::string bytes = random_bytes(size);
  std::ofstream(repos / "o" / "r" / "m-Q4_K_M.gguf", std::ios::binary) << bytes;
  StandInHub hub(repos, {"--stall-at", "0.5"});

  auto e = env();
  e["HF_ENDPOINT"] = hub.url();
  testing::RunningProgram pull({kBin + "/kelmarin", "pull", "o/r:Q4_K_M"}, e);
  ASSERT_TRUE(hub.program().wait_for_output("stalled ")) << hub.program().output();
  // Interrupted once the part holds everything the hub sent before it stalled.
  const fs::path target = library() / "o" / "r" / "m-Q4_K_M.gguf";
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code ec;
    return fs::file_size(part_path(target), ec) == size / 2;
  }, std::chrono::seconds(60)));
  pull.signal(SIGINT);
  EXPECT_EQ(pull.wait(), 130) << pull.output();
  EXPECT_NE(pull.output().find("the part is kept"), std::string::npos) << pull.output();
  const std::uint64_t kept = fs::file_size(part_path(target));
  EXPECT_EQ(kept, size / 2);
  EXPECT_FALSE(fs::exists(target));

  const auto again = kelmarin({"pull", "o/r:Q4_K_M"}, {{"HF_ENDPOINT", hub.url()}});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("resuming at"), std::string::npos) << again.out;
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  ASSERT_TRUE(hub.wait_for_answers(4));  // two listings, two answers of the file
  std::vector<StandInHub::Answer> file;
  for (const auto& a : hub.answers())
    if (a.target.find("resolve") != std::string::npos) file.push_back(a);
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(file[1].sent, size - kept);
}

TEST_F(ModelCommandsTest, ARepositoryOfSeveralModelsOutsideATerminalIsListedNotGuessed) {
  const fs::path repos = dir_.path() / "repos";
  fs::create_directories(repos / "o" / "r");
  std::ofstream(repos / "o" / "r" / "m-Q4_K_M.gguf") << "four";
  std::ofstream(repos / "o" / "r" / "m-Q8_0.gguf") << "eight";
  StandInHub hub(repos);
  const auto r = kelmarin({"pull", "o/r"}, {{"HF_ENDPOINT", hub.url()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("o/r holds several models; name one as o/r:QUANT or o/r/PATH:\n  m-Q4_K_M.gguf  (0.00 GB)\n"
                       "  m-Q8_0.gguf  (0.00 GB)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(kelmarin({"pull"}).exit_code, 2);
  EXPECT_EQ(kelmarin({"pull", "not a ref"}).exit_code, 2);
}

}  // namespace
}  // namespace kelmarin
