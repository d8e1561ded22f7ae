#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/fake_gpu.h"
#include "support/gguf_writer.h"
#include "support/special_files.h"
#include "util/text.h"

namespace kelmarin {
namespace {

namespace fs = std::filesystem;
using testing::FakeGpuTools;
using testing::GgufWriter;
using testing::TempDir;
using testing::ToolRun;

const char* const kStandin = KELMARIN_STANDIN_DIR "/fake-gpu-tool";
const std::string kBin = KELMARIN_BIN_DIR;

// ---- option parsing -----------------------------------------------------------

TEST(CliOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string model;
    std::int64_t ctx, port;
    bool plan_only;
  };
  const Case cases[] = {
      {{"m.gguf"}, "m.gguf", 8192, 8080, false},
      {{"--ctx", "4096", "m.gguf", "--port", "9000"}, "m.gguf", 4096, 9000, false},
      {{"m.gguf", "--ctx=0", "--port=81"}, "m.gguf", 0, 81, false},
      {{"--plan", "m.gguf"}, "m.gguf", 8192, 8080, true},
      {{"m.gguf", "--plan-only", "--c", "16384"}, "m.gguf", 16384, 8080, true},
      {{"--ctx", " 12 ", "--", "--odd-name.gguf"}, "--odd-name.gguf", 12, 8080, false},
      // The port range's ends: the endpoint's port is one port.
      {{"m.gguf", "--port", "1"}, "m.gguf", 8192, 1, false},
      {{"m.gguf", "--port", "65535"}, "m.gguf", 8192, 65535, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    const Options o = parse_options(c.args);
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.model, c.model);
    EXPECT_EQ(o.ctx, c.ctx);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.plan_only, c.plan_only);
  }

  const Options all = parse_options({"--no-c", "--no-w", "--server=/opt/llama-server", "configs"});
  EXPECT_TRUE(all.no_cache);
  EXPECT_TRUE(all.no_watchdog);
  EXPECT_EQ(all.server, "/opt/llama-server");
  EXPECT_EQ(all.model, "configs");  // only a first argument is the command
  EXPECT_FALSE(all.port_given);

  const Options door = parse_options({"m.gguf", "--listen", "0.0.0.0", "--allow-host", "box.lan", "--allow-h=b",
                                      "--allow-origin", "http://x.lan", "--load-t", "30", "--port", "9"});
  EXPECT_EQ(door.listen, "0.0.0.0");
  EXPECT_EQ(door.allow_hosts, (std::vector<std::string>{"box.lan", "b"}));
  EXPECT_EQ(door.allow_origins, std::vector<std::string>{"http://x.lan"});
  EXPECT_EQ(door.load_timeout_s, 30);
  EXPECT_TRUE(door.port_given);
  EXPECT_EQ(door.model, "m.gguf");
  EXPECT_FALSE(all.plan_only);
  EXPECT_FALSE(parse_options({"m.gguf"}).server.has_value());
  EXPECT_TRUE(parse_options({"-h"}).help);
  EXPECT_TRUE(parse_options({"m.gguf", "--help"}).help);
  EXPECT_TRUE(parse_options({"--vers"}).version);
}

TEST(CliOptions, RepeatedOptionsAreNoError) {
  // A value given twice: the later one counts; a switch given twice stays on.
  const Options o = parse_options({"--ctx", "1", "m.gguf", "--ctx=2", "--port", "81", "--po", "82",
                                   "--server", "a", "--server=b", "--plan", "--plan-only", "--no-c",
                                   "--no-cache", "--no-w", "--no-watchdog"});
  EXPECT_EQ(o.model, "m.gguf");
  EXPECT_EQ(o.ctx, 2);
  EXPECT_EQ(o.port, 82);
  EXPECT_EQ(o.server, "b");
  EXPECT_TRUE(o.plan_only);
  EXPECT_TRUE(o.no_cache);
  EXPECT_TRUE(o.no_watchdog);
  EXPECT_TRUE(parse_options({"-h", "--help"}).help);
  // Every value is still checked, not only the one that counts.
  EXPECT_THROW(parse_options({"m.gguf", "--ctx", "abc", "--ctx", "5"}), UsageError);
}

TEST(CliOptions, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--ctx", "8192"},
      {"m.gguf", "--ctx", "abc"},
      {"m.gguf", "--port", "80.5"},
      {"m.gguf", "--ctx"},
      {"m.gguf", "--no"},
      {"m.gguf", "--bogus"},
      {"m.gguf", "--model", "x.gguf"},
      {"m.gguf", "other.gguf"},
      {"m.gguf", "--plan-only=yes"},
      {"m.gguf", "--ctx", "-5"},
      {"m.gguf", "--port", "0"},
      {"m.gguf", "--port", "-8080"},
      {"m.gguf", "--port", "65536"},
      {"m.gguf", "--port", "99999"},
      {"m.gguf", "--load-timeout", "0"},
      {"m.gguf", "--load-timeout", "soon"},
      {"m.gguf", "--listen="},
      {"m.gguf", "--port", "99999", "--port", "8080"},  // a replaced value is still checked
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(join(args, " "));
    EXPECT_THROW(parse_options(args), UsageError);
  }
}

TEST(CliOptions, ErrorsNameTheFault) {
  auto message = [](const std::vector<std::string>& args) {
    try {
      parse_options(args);
    } catch (const UsageError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(message({"m.gguf", "--ctx", "abc"}), "argument --ctx: invalid int value: 'abc'");
  EXPECT_EQ(message({"m.gguf", "--port=80.5"}), "argument --port: invalid int value: '80.5'");
  EXPECT_NE(message({"m.gguf", "--no"}).find("ambiguous"), std::string::npos);
  EXPECT_EQ(message({}), "the following arguments are required: model");
  EXPECT_EQ(message({"m.gguf", "--ctx=-5"}), "argument --ctx: must be 0 (the model's training context) or more, got -5");
  EXPECT_EQ(message({"m.gguf", "--port", "99999"}), "argument --port: must be between 1 and 65535, got 99999");
  EXPECT_EQ(message({"m.gguf", "--load-timeout", "0"}), "argument --load-timeout: must be 1 second or more, got 0");
}

TEST(CliHelp, ListsEveryOptionWithItsHelpText) {
  const std::string help = help_text();
  EXPECT_EQ(help.rfind(usage_text() + "\n", 0), 0u);
  EXPECT_EQ(usage_text().rfind("Usage: kelmarin ", 0), 0u);
  for (const char* text : {"--ctx CTX        context length asked for (default: 8192)",
                           "--port PORT      the OpenAI endpoint's port, which never moves",
                           "(default: the first free one from 8080)", "--listen ADDRESS", "--allow-host NAME",
                           "--allow-origin ORIGIN", "--load-timeout SECONDS",
                           "--plan-only", "-h, --help", "--version", "\nEnvironment:\n  QUINDLE_DB ",
                           "\n  LLAMA_SERVER ",
                           "--server SERVER  llama-server binary (default: $LLAMA_SERVER, PATH, or fetch "
                           "the pinned build)",
                           "--no-cache       ignore persisted configs, replan from scratch",
                           "--no-watchdog    don't watch VRAM/health while serving"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

// ---- the plan report ---------------------------------------------------------

TEST(CliReport, MoeModelWithoutNameOrArch) {
  ModelMeta meta;
  meta.path = "/models/sub/qwen-moe.gguf";
  meta.size_gb = 17.3;
  meta.name = "";
  meta.n_layers = 48;
  meta.n_head_kv = 4;
  meta.n_experts = 128;
  meta.is_moe = true;
  const GpuInfo gpu{"AMD", "AMD Radeon Graphics", "estimated", 16.0, 13.6};
  const auto [flags, why] = plan(meta, 6.8, 8192);
  std::ostringstream out;
  report(meta, gpu, why, out);
  EXPECT_EQ(out.str(),
            "\n=== Kelmarin \u2014 honest plan ===\n"
            "model : qwen-moe.gguf  (17.3 GB, None, 48 layers, MoE 128 experts)\n"
            "GPU   : AMD Radeon Graphics  (AMD, 13.6/16.0 GB free, estimated)\n"
            "plan  : MoE expert-offload: -ncmoe 34 (offload 34/48 expert layers to CPU)\n"
            "KV    : q8_0 @ ctx 8192 (~0.4 GB)\n"
            "flags : -c 8192 -ctk q8_0 -ctv q8_0 -ngl 99 -ncmoe 34 --no-mmap\n"
            "honest lossiness: KV at 8-bit: distribution ~identical, negligible quality loss (measured). | "
            "expert-offload to CPU: more context/bigger model, but decode is slower (bandwidth-bound).\n");
}

// ---- the programs, end to end -------------------------------------------------

const char* const kDemoReport =
    "\n"
    "=== Kelmarin \u2014 honest plan ===\n"
    "model : Demo 8B Instruct  (4.92 GB, llama, 32 layers)\n"
    "GPU   : Example GPU  (NVIDIA, 6.8/8.0 GB free, measured)\n"
    "plan  : full GPU offload (model 4.92GB <= budget 5.0GB)\n"
    "KV    : q8_0 @ ctx 8192 (~0.54 GB)\n"
    "flags : -c 8192 -ctk q8_0 -ctv q8_0 -ngl 99\n"
    "honest lossiness: KV at 8-bit: distribution ~identical, negligible quality loss (measured).\n";

const char* const kDemoRationale =
    R"j({"model_gb": 4.92, "free_vram_gb": 6.8, "requested_ctx": 8192, )j"
    R"j("kv_cache": {"precision": "q8_0", "gb": 0.54}, )j"
    R"j("strategy": "full GPU offload (model 4.92GB <= budget 5.0GB)", )j"
    R"j("flags": ["-c", "8192", "-ctk", "q8_0", "-ctv", "q8_0", "-ngl", "99"]})j";

class CliEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    GgufWriter::llama("Demo 8B Instruct", 32, 8, 131072).write(demo_, 4'920'000'000);
    example_gpu(6963);
  }

  // The stand-in nvidia-smi reports an 8 GB card with `free_mib` free.
  void example_gpu(int free_mib) {
    gpu_.set_state({{"name", "Example GPU"}, {"total_mib", 8192}, {"free_mib", free_mib}});
  }

  ToolRun run(const std::string& program, const std::vector<std::string>& args) {
    Argv argv = {kBin + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = gpu_.env();
    // Whatever a later step stores goes to a scratch place, never the user's.
    env["QUINDLE_DB"] = (dir_.path() / "configs.db").string();
    env["HOME"] = dir_.path().string();
    return testing::run_with_env(argv, env);
  }

  ToolRun kelmarin(const std::vector<std::string>& args) { return run("kelmarin", args); }

  TempDir dir_;
  fs::path demo_ = dir_.path() / "demo-8b.gguf";
  FakeGpuTools gpu_{kStandin, {"nvidia-smi"}};
};

TEST_F(CliEndToEnd, PlanOnlyReportByteForByte) {
  const ToolRun r = kelmarin({demo_.string(), "--plan-only"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(kDemoReport) + "\n(plan-only) " + kDemoRationale + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CliEndToEnd, BadOptionsAreUsageErrorsAndACapIsSaid) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{demo_.string(), "--ctx", "-5"},
                                             {demo_.string(), "--port", "99999"},
                                             {demo_.string(), "--plan-only", "--", "-c", "-1"}}) {
    SCOPED_TRACE(join(args, " "));
    const ToolRun r = kelmarin(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kelmarin: error: argument -"), std::string::npos) << r.err;
  }
  // The same check for a context given in the environment, and for the plan command.
  auto env = gpu_.env();
  env["LLAMA_ARG_CTX_SIZE"] = "-1";
  const ToolRun from_env = testing::run_with_env({kBin + "/kelmarin", demo_.string(), "--plan-only"}, env);
  EXPECT_EQ(from_env.exit_code, 2);
  EXPECT_NE(from_env.err.find("kelmarin: error: argument --ctx-size from LLAMA_ARG_CTX_SIZE: must be 0"),
            std::string::npos)
      << from_env.err;
  EXPECT_EQ(testing::run_with_env({kBin + "/kelmarin-plan", demo_.string()}, env).exit_code, 2);
  const ToolRun capped = kelmarin({demo_.string(), "--plan-only", "--ctx", "200000"});
  EXPECT_EQ(capped.exit_code, 0);
  EXPECT_NE(capped.out.find(" @ ctx 131072 (~"), std::string::npos) << capped.out;
  EXPECT_NE(capped.out.find("\nnote  : ctx 200000 asked for is above the model's training context 131072; capped to "
                            "131072\n"),
            std::string::npos)
      << capped.out;
  EXPECT_EQ(kelmarin({demo_.string(), "--plan-only", "--ctx", "131072"}).out.find("capped"), std::string::npos);
}

TEST_F(CliEndToEnd, OptionFormsGiveTheSamePlan) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--plan", demo_.string()},
           {"--ctx=8192", demo_.string(), "--pl"},
           {"--port", "9000", "--plan-only", demo_.string(), "--ctx", "8192"}}) {
    SCOPED_TRACE(join(args, " "));
    const ToolRun r = kelmarin(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(kDemoReport) + "\n(plan-only) " + kDemoRationale + "\n");
  }
}

// The report lines of the planner's worked examples, each from a real file.
TEST_F(CliEndToEnd, WorkedExamplesReportLines) {
  const fs::path moe = dir_.path() / "moe.gguf";
  GgufWriter()
      .str("general.architecture", "qwen3moe")
      .str("general.name", "Demo MoE")
      .u32("qwen3moe.block_count", 48)
      .u32("qwen3moe.context_length", 262144)
      .u32("qwen3moe.embedding_length", 2048)
      .u32("qwen3moe.attention.head_count", 16)
      .u32("qwen3moe.attention.head_count_kv", 4)
      .u32("qwen3moe.attention.key_length", 128)
      .u32("qwen3moe.expert_count", 128)
      .u32("qwen3moe.expert_used_count", 8)
      .write(moe, 17'300'000'000);
  const fs::path big = dir_.path() / "big-13b.gguf";
  GgufWriter::llama("Demo 13B", 40, 40, 4096)
      .u32("llama.embedding_length", 5120)
      .u32("llama.attention.head_count", 40)
      .write(big, 8'100'000'000);
  const fs::path nameless = dir_.path() / "nameless-model.gguf";
  GgufWriter()
      .str("general.architecture", "llama")
      .u32("llama.block_count", 32)
      .u32("llama.context_length", 131072)
      .u32("llama.embedding_length", 4096)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", 8)
      .write(nameless, 4'920'000'000);

  struct Case {
    const char* what;
    int free_mib;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must appear as a whole line
    bool lossiness;
    // The rationale, byte for byte, where the share of the model left in RAM
    // is small enough for any machine that runs the tests.
    std::string rationale = "";
  };
  const Case cases[] = {
      {"plenty of memory: f16, no lossiness line",
       24064,
       {demo_.string(), "--plan-only"},
       {"GPU   : Example GPU  (NVIDIA, 23.5/8.0 GB free, measured)",
        "plan  : full GPU offload (model 4.92GB <= budget 21.1GB)", "KV    : f16 @ ctx 8192 (~1.07 GB)",
        "flags : -c 8192 -ngl 99"},
       false},
      {"long context: dense partial offload",
       6963,
       {demo_.string(), "--plan-only", "--ctx", "32768"},
       {"plan  : dense partial offload: -ngl 28/32 (rest on CPU; slower)",
        "KV    : q4_0 @ ctx 32768 (~1.07 GB)", "flags : -c 32768 -ctk q4_0 -ctv q4_0 -ngl 28",
        "honest lossiness: KV at 4-bit: noticeable on long reasoning; fine for chat/retrieval."},
       true,
       R"({"model_gb": 4.92, "free_vram_gb": 6.8, "requested_ctx": 32768, "kv_cache": {"precision": "q4_0", )"
       R"j("gb": 1.07}, "strategy": "dense partial offload: -ngl 28/32 (rest on CPU; slower)", )j"
       R"("flags": ["-c", "32768", "-ctk", "q4_0", "-ctv", "q4_0", "-ngl", "28"]})"},
      {"MoE expert offload",
       6963,
       {moe.string(), "--plan-only"},
       {"model : Demo MoE  (17.3 GB, qwen3moe, 48 layers, MoE 128 experts)",
        "plan  : MoE expert-offload: -ncmoe 34 (offload 34/48 expert layers to CPU)",
        "KV    : q8_0 @ ctx 8192 (~0.4 GB)",
        "flags : -c 8192 -ctk q8_0 -ctv q8_0 -ngl 99 -ncmoe 34 --no-mmap",
        "honest lossiness: KV at 8-bit: distribution ~identical, negligible quality loss (measured). | "
        "expert-offload to CPU: more context/bigger model, but decode is slower (bandwidth-bound)."},
       true},
      {"training context caps the request",
       6963,
       {big.string(), "--plan-only"},
       {"model : Demo 13B  (8.1 GB, llama, 40 layers)", "KV    : q4_0 @ ctx 4096 (~0.84 GB)",
        "flags : -c 4096 -ctk q4_0 -ctv q4_0 -ngl 23",
        "plan  : dense partial offload: -ngl 23/40 (rest on CPU; slower)"},
       true,
       R"({"model_gb": 8.1, "free_vram_gb": 6.8, "requested_ctx": 4096, "kv_cache": {"precision": "q4_0", )"
       R"j("gb": 0.84}, "strategy": "dense partial offload: -ngl 23/40 (rest on CPU; slower)", )j"
       R"("flags": ["-c", "4096", "-ctk", "q4_0", "-ctv", "q4_0", "-ngl", "23"]})"},
      {"a context of 0 is planned as the training context, as the server reads it",
       6963,
       {demo_.string(), "--plan-only", "--ctx", "0"},
       {"KV    : q4_0 @ ctx 131072 (~4.29 GB)", "flags : -c 131072 -ctk q4_0 -ctv q4_0 -ngl 7",
        "plan  : dense partial offload: -ngl 7/32 (rest on CPU; slower)"},
       true},
      {"no name: the file name only",
       6963,
       {nameless.string(), "--plan-only"},
       {"model : nameless-model.gguf  (4.92 GB, llama, 32 layers)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    example_gpu(c.free_mib);
    const ToolRun r = kelmarin(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = split_lines(r.out);
    for (const auto& line : c.lines) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n---\n" << r.out;
    }
    EXPECT_EQ(r.out.find("honest lossiness: ") != std::string::npos, c.lossiness);
    if (!c.rationale.empty()) {
      EXPECT_EQ(lines.back(), "(plan-only) " + c.rationale);
    }
  }
}

// Two cards with unequal free memory: the plan splits the model by their free
// memory unless the user's own split says otherwise. A flag of the user's
// once crashed this plan (exit 139).
TEST_F(CliEndToEnd, TwoUnequalGpusWithTheUsersFlags) {
  gpu_.set_state({{"gpus",
                   {{{"name", "Card A"}, {"total_mib", 8192}, {"free_mib", 6144}},
                    {{"name", "Card B"}, {"total_mib", 8192}, {"free_mib", 3072}}}}});
  struct Case {
    std::vector<std::string> user;
    std::string flags_line;
  };
  const Case cases[] = {
      {{"--jinja"}, "flags : -c 8192 -ngl 99 --tensor-split 6.0,3.0 --jinja"},
      {{"-ts", "1,1"}, "flags : -c 8192 -ngl 99 -ts 1,1"},
      {{"--tensor-split=1,1", "--jinja"}, "flags : -c 8192 -ngl 99 --tensor-split 1,1 --jinja"},
      {{"--api-key", "s3cret"}, "flags : -c 8192 -ngl 99 --tensor-split 6.0,3.0 --api-key ***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.user, " "));
    std::vector<std::string> args = {demo_.string(), "--plan-only", "--"};
    args.insert(args.end(), c.user.begin(), c.user.end());
    const ToolRun r = kelmarin(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = split_lines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.flags_line), lines.end()) << r.out;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << "a key is never printed";
  }
}

TEST_F(CliEndToEnd, NoGpuToolAtAll) {
  TempDir no_tools;
  ToolRun r = testing::run_with_env({kBin + "/kelmarin", demo_.string(), "--plan-only"},
                                    {{"PATH", no_tools.path().string()}});
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = split_lines(r.out);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[3], "GPU   : no GPU detected  (CPU, 0.0/0.0 GB free, none)");
  // Planned against the RAM, not as a GPU of 0 GB: no -ngl 1 and no 4-bit cache for nothing.
  EXPECT_TRUE(lines[4].rfind("CPU: ", 0) == 0 && lines[4].find(" GB RAM available (measured)") != std::string::npos)
      << lines[4];
  EXPECT_EQ(lines[5].rfind("plan  : CPU only: model ", 0), 0u) << lines[5];
  EXPECT_EQ(r.out.find("-ngl"), std::string::npos) << r.out;

  r = testing::run_with_env({kBin + "/kelmarin-gpu"}, {{"PATH", no_tools.path().string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\n  \"vendor\": \"CPU\",\n  \"name\": \"no GPU detected\",\n  \"source\": \"none\",\n"
            "  \"total_gb\": 0.0,\n  \"free_gb\": 0.0\n}\n");
}

TEST_F(CliEndToEnd, ConfigsIsACommandOnlyAsTheFirstArgument) {
  ToolRun r = kelmarin({"configs", "--ctx", "8192"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("usage"), std::string::npos);
  EXPECT_EQ(r.err.find("usage"), std::string::npos);

  r = kelmarin({"--ctx", "8192", "configs"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("configs"), std::string::npos) << r.err;
}

TEST_F(CliEndToEnd, UnreadableModelPrintsNothingOfTheReport) {
  const fs::path text = dir_.path() / "notes.gguf";
  std::ofstream(text) << "these are not the weights you are looking for";
  // Metadata no real model has would plan -c -5 and a KV cache of -0.23 GB.
  const fs::path hostile = dir_.path() / "hostile.gguf";
  GgufWriter().i32("llama.context_length", -5).i32("llama.block_count", -7).write(hostile, 4'920'000'000);
  for (const fs::path& model : {dir_.path() / "missing.gguf", text, hostile}) {
    SCOPED_TRACE(model.string());
    const ToolRun r = kelmarin({model.string(), "--plan-only"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(model.string()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage"), std::string::npos);
  }
}

// A named pipe, a socket, a device or a directory, as the model or as a file
// the user's flags name, is refused at once (a pipe used to hang the command).
TEST_F(CliEndToEnd, APipeASocketADeviceOrADirectoryIsRefusedAtOnce) {
  const testing::SpecialFiles special(dir_.path());
  for (const auto& entry : special.entries()) {
    SCOPED_TRACE(entry.kind);
    const std::string path = entry.path.string();
    struct Row {
      std::vector<std::string> args;
      std::string error;
    };
    const Row rows[] = {
        {{path, "--plan-only"}, path + entry.reason},
        {{path, "--server", "/nonexistent/llama-server"}, path + entry.reason},
        {{demo_.string(), "--plan-only", "--", "--mmproj", path}, "--mmproj " + path + ": not a regular file (" + entry.kind + ")"},
        {{demo_.string(), "--plan-only", "--", "-md", path}, "-md " + path + ": not a regular file (" + entry.kind + ")"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(join(row.args, " "));
      const ToolRun r = kelmarin(row.args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "kelmarin: error: " + row.error + "\n");
    }
  }
}

TEST_F(CliEndToEnd, UsageErrorsAndHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{{demo_.string(), "--ctx", "abc"},
                                                                {demo_.string(), "--port", "80.5"},
                                                                {demo_.string(), "--no"},
                                                                {"--plan-only"},
                                                                {demo_.string(), "--unknown"}}) {
    SCOPED_TRACE(join(args, " "));
    const ToolRun r = kelmarin(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    const auto lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], usage_text());
    EXPECT_EQ(lines[1].rfind("kelmarin: error: ", 0), 0u) << lines[1];
  }

  // Shortened forms reach the option parser rather than the command's first look.
  for (const char* flag : {"-h", "--help", "--he", "--vers"}) {
    SCOPED_TRACE(flag);
    const ToolRun r = kelmarin({demo_.string(), flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(flag) == "--vers" ? "kelmarin " KELMARIN_VERSION "\n" : help_text());
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliEndToEnd, WithoutPlanOnlyTheReportComesFirst) {
  const fs::path missing = dir_.path() / "no-such-llama-server";
  const ToolRun r = kelmarin({demo_.string(), "--server", missing.string()});
  EXPECT_EQ(r.out.rfind(kDemoReport, 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("(plan-only)"), std::string::npos);
  // The launch that follows fails to start the program: status 1, its message.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kelmarin: error: cannot start " + missing.string() + ": No such file or directory\n");
}

TEST_F(CliEndToEnd, PlanDiagnosticCommand) {
  ToolRun r = run("kelmarin-plan", {demo_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            dump_json(parse_json(kDemoRationale), 2) + "\nFLAGS: -c 8192 -ctk q8_0 -ctv q8_0 -ngl 99\n");
  EXPECT_NE(r.out.find("\n  \"kv_cache\": {\n    \"precision\": \"q8_0\",\n"), std::string::npos);

  r = run("kelmarin-plan", {demo_.string(), "32768"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nFLAGS: -c 32768 -ctk q4_0 -ctv q4_0 -ngl 28\n"), std::string::npos);

  for (const auto& args : std::vector<std::vector<std::string>>{{demo_.string(), "80.5"}, {}}) {
    r = run("kelmarin-plan", args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: kelmarin-plan"), std::string::npos);
  }

  r = run("kelmarin-plan", {(dir_.path() / "missing.gguf").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(CliEndToEnd, GpuDiagnosticCommand) {
  const ToolRun r = run("kelmarin-gpu", {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\n  \"vendor\": \"NVIDIA\",\n  \"name\": \"Example GPU\",\n  \"source\": \"measured\",\n"
            "  \"total_gb\": 8.0,\n  \"free_gb\": 6.8\n}\n");
}

}  // namespace
}  // namespace kelmarin
