#include "vram.h"
#include "store.h"

#include <gtest/gtest.h>

#include "support/fake_gpu.h"

namespace kelmarin {
namespace {

using testing::FakeGpuTools;
using testing::ScopedEnv;

const char* const kStandin = KELMARIN_STANDIN_DIR "/fake-gpu-tool";
const std::vector<std::string> kAllTools = {"nvidia-smi", "system_profiler", "vulkaninfo"};

// A tool entry of the stand-in's state: what it prints and how it ends.
Json says(const std::string& out, int exit = 0) {
  return Json{{"stdout", out}, {"exit", exit}};
}

std::string vulkan_summary(const std::string& device_line, const std::vector<std::string>& heaps) {
  std::string s = "==========\nVULKANINFO\n==========\n\nDevices:\n========\nGPU0:\n";
  s += "\tapiVersion         = 1.3.255\n\tdriverVersion      = 23.2.1\n";
  if (!device_line.empty()) s += "\t" + device_line + "\n";
  s += "\tdeviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\n";
  for (std::size_t i = 0; i < heaps.size(); ++i) {
    s += "\tmemoryHeaps[" + std::to_string(i) + "]:\n\t\tsize   = " + heaps[i] + "\n";
  }
  return s;
}

const char* const kMacProfile =
    "Hardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook Pro\n      Chip: Apple M2 Pro\n"
    "      Total Number of Cores: 12\n      Memory: %s\n      System Firmware Version: 10151.1.1\n";

std::string mac_profile(const std::string& memory) {
  std::string s = kMacProfile;
  return s.replace(s.find("%s"), 2, memory);
}

class GpuDetect : public ::testing::Test {
 protected:
  GpuInfo detect_with(const Json& state, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    tools_.set_state(state);
    ScopedEnv env;
    for (const auto& [k, v] : tools_.env()) env.set(k, v);
    return detect(limit);
  }
  FakeGpuTools tools_{kStandin, kAllTools};
};

void expect_gpu(const GpuInfo& got, const GpuInfo& want) {
  EXPECT_EQ(got.vendor, want.vendor);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.total_gb, want.total_gb);
  EXPECT_EQ(got.free_gb, want.free_gb);
}

TEST_F(GpuDetect, WaysInOrderFromWhatTheToolsPrint) {
  const Json rtx_vulkan =
      says(vulkan_summary("deviceName         = NVIDIA GeForce RTX 3070", {"8573157376", "257949696"}));
  const Json profile16 = says(mac_profile("16 GB"));
  struct Case {
    const char* what;
    Json state;
    GpuInfo want;
  };
  const Case cases[] = {
      {"nvidia answers from its card",
       {{"name", "Example GPU"}, {"total_mib", 8192}, {"free_mib", 1024}, {"system_profiler", profile16}},
       {"NVIDIA", "Example GPU", "measured", 8.0, 1.0}},
      {"nvidia with two GPUs: every line counts",
       {{"nvidia-smi", says("Example GPU, 8192, 1024\nBig GPU, 49152, 40000\n")}},
       {"NVIDIA", "Example GPU + Big GPU", "measured", 56.0, 40.1}},
      {"nvidia with a second line that does not parse gives way",
       {{"nvidia-smi", says("Example GPU, 8192, 1024\nBroken\n")}, {"system_profiler", profile16}},
       {"Apple", "Apple Silicon (unified)", "estimated", 16.0, 11.2}},
      {"nvidia under 52 MiB free rounds to 0.0",
       {{"nvidia-smi", says("Example GPU, 8192, 51\n")}},
       {"NVIDIA", "Example GPU", "measured", 8.0, 0.0}},
      {"nvidia at 52 MiB free rounds to 0.1",
       {{"nvidia-smi", says("  Example GPU ,24576,52  \n")}},
       {"NVIDIA", "Example GPU", "measured", 24.0, 0.1}},
      {"nvidia non-numeric field falls to vulkan",
       {{"nvidia-smi", says("Example GPU, 8192, [N/A]\n")}, {"vulkaninfo", rtx_vulkan}},
       {"Vulkan", "NVIDIA GeForce RTX 3070", "estimated", 8.6, 7.3}},
      {"nvidia name with a comma falls to vulkan",
       {{"nvidia-smi", says("Example, GPU, 8192, 1024\n")}, {"vulkaninfo", rtx_vulkan}},
       {"Vulkan", "NVIDIA GeForce RTX 3070", "estimated", 8.6, 7.3}},
      {"nvidia failing with output falls to vulkan",
       {{"nvidia-smi", says("Example GPU, 8192, 1024\n", 9)}, {"vulkaninfo", rtx_vulkan}},
       {"Vulkan", "NVIDIA GeForce RTX 3070", "estimated", 8.6, 7.3}},
      {"nvidia printing nothing falls to vulkan",
       {{"nvidia-smi", says("\n\n")}, {"vulkaninfo", rtx_vulkan}},
       {"Vulkan", "NVIDIA GeForce RTX 3070", "estimated", 8.6, 7.3}},
      {"apple 16 GB",
       {{"system_profiler", profile16}, {"vulkaninfo", rtx_vulkan}},
       {"Apple", "Apple Silicon (unified)", "estimated", 16.0, 11.2}},
      {"apple 24 GB",
       {{"system_profiler", says(mac_profile("24GB"))}},
       {"Apple", "Apple Silicon (unified)", "estimated", 24.0, 16.8}},
      {"apple without a memory line falls to vulkan",
       {{"system_profiler", says(mac_profile("16 MB"))}, {"vulkaninfo", rtx_vulkan}},
       {"Vulkan", "NVIDIA GeForce RTX 3070", "estimated", 8.6, 7.3}},
      {"vulkan takes the largest heap wherever it stands",
       {{"vulkaninfo", says(vulkan_summary("deviceName = AMD Radeon Graphics",
                                           {"4000000000", "17163091968", "268435456"}))}},
       {"AMD", "AMD Radeon Graphics", "estimated", 17.2, 14.6}},
      {"vulkan intel",
       {{"vulkaninfo", says(vulkan_summary("deviceName = Intel(R) Arc(tm) A770 Graphics", {"17079205888"}))}},
       {"Intel", "Intel(R) Arc(tm) A770 Graphics", "estimated", 17.1, 14.5}},
      {"vulkan radeon in any case",
       {{"vulkaninfo", says(vulkan_summary("deviceName = Some RADEON card", {"8573157376"}))}},
       {"AMD", "Some RADEON card", "estimated", 8.6, 7.3}},
      {"vulkan of no known vendor",
       {{"vulkaninfo",
         says(vulkan_summary("deviceName = llvmpipe (LLVM 15.0.7, 256 bits)", {"2147483648"}))}},
       {"Vulkan", "llvmpipe (LLVM 15.0.7, 256 bits)", "estimated", 2.1, 1.8}},
      {"vulkan without a device name",
       {{"vulkaninfo", says(vulkan_summary("", {"8573157376"}))}},
       {"Vulkan", "GPU", "estimated", 8.6, 7.3}},
      {"vulkan without any heap",
       {{"vulkaninfo", says(vulkan_summary("deviceName = AMD Radeon Graphics", {}))}},
       {"AMD", "AMD Radeon Graphics", "estimated", 0.0, 0.0}},
      {"vulkan error output does not matter",
       {{"vulkaninfo", Json{{"stdout", vulkan_summary("deviceName = llvmpipe", {"8573157376"})},
                            {"stderr", "WARNING: [Loader Message] size = 99999999999999\n"}}}},
       {"Vulkan", "llvmpipe", "estimated", 8.6, 7.3}},
      {"every tool failing gives the CPU record",
       {{"vulkaninfo", says(vulkan_summary("deviceName = AMD", {"1"}), 1)}},
       {"CPU", "no GPU detected", "none", 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_gpu(detect_with(c.state), c.want);
  }
}

TEST_F(GpuDetect, RunsEachToolOnceWithItsQuery) {
  expect_gpu(detect_with(Json::object()), {"CPU", "no GPU detected", "none", 0.0, 0.0});
  EXPECT_EQ(tools_.calls(),
            (std::vector<std::string>{
                "nvidia-smi --query-gpu=name,memory.total,memory.free --format=csv,noheader,nounits",
                "system_profiler SPHardwareDataType", "vulkaninfo --summary"}));
}

TEST_F(GpuDetect, ToolThatHangsPastTheLimitGivesWayToTheNext) {
  // The limit is each tool's, the answering one's too: it must leave room for
  // a tool to start on a busy machine, and the hang is far past it.
  const Json state = {{"nvidia-smi", {{"stdout", "Example GPU, 8192, 1024\n"}, {"hang_s", 600}}},
                      {"vulkaninfo", says(vulkan_summary("deviceName = llvmpipe", {"8573157376"}))}};
  const auto start = std::chrono::steady_clock::now();
  expect_gpu(detect_with(state, std::chrono::seconds(5)), {"Vulkan", "llvmpipe", "estimated", 8.6, 7.3});
  // The hung tool was killed, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

TEST(GpuDetectNoTools, CpuRecordWhenNoToolIsOnThePath) {
  testing::TempDir empty;
  ScopedEnv env;
  env.set("PATH", empty.path().string());
  expect_gpu(detect(), {"CPU", "no GPU detected", "none", 0.0, 0.0});
  const Measurement m = VramProbe().read();
  EXPECT_EQ(m.name, "vram_free");
  EXPECT_EQ(m.unit, "MiB");
  EXPECT_EQ(m.value, 0.0);
  EXPECT_EQ(m.source, "none");
}

TEST(GpuInfoJson, KeysInFieldOrder) {
  EXPECT_EQ(dump_json(to_json(GpuInfo{"NVIDIA", "Example GPU", "measured", 8.0, 6.8})),
            R"({"vendor": "NVIDIA", "name": "Example GPU", "source": "measured", "total_gb": 8.0, )"
            R"("free_gb": 6.8})");
}

class VramProbeTest : public GpuDetect {
 protected:
  Measurement read_with(const Json& state) {
    tools_.set_state(state);
    ScopedEnv env;
    for (const auto& [k, v] : tools_.env()) env.set(k, v);
    return VramProbe().read();
  }
};

TEST_F(VramProbeTest, QuickQueryIsMeasuredInMiB) {
  const Measurement m = read_with({{"name", "Example GPU"}, {"total_mib", 8192}, {"free_mib", 6963}});
  EXPECT_EQ(VramProbe().name(), "vram_free");
  EXPECT_EQ(m.name, "vram_free");
  EXPECT_EQ(m.value, 6963.0);
  EXPECT_EQ(m.unit, "MiB");
  EXPECT_EQ(m.source, "measured");
  // The quick query alone: no full detection behind it.
  EXPECT_EQ(tools_.calls(),
            std::vector<std::string>{"nvidia-smi --query-gpu=memory.free --format=csv,noheader,nounits"});
}

TEST_F(VramProbeTest, SeveralGpusAreEachReadAndTheLeastFreeIsWatched) {
  const Json two = {{"gpus",
                     {{{"name", "RTX A"}, {"total_mib", 8192}, {"free_mib", 6144}},
                      {{"name", "RTX B"}, {"total_mib", 12288}, {"free_mib", 3072}}}}};
  EXPECT_EQ(read_with(two).value, 3072.0) << "the floor watches the GPU that runs out first";

  tools_.set_state(two);
  ScopedEnv env;
  for (const auto& [k, v] : tools_.env()) env.set(k, v);
  const GpuInfo gpu = detect();
  EXPECT_EQ(gpu.name, "RTX A + RTX B");
  EXPECT_EQ(gpu.total_gb, 20.0);
  EXPECT_EQ(gpu.free_gb, 9.0);
  ASSERT_EQ(gpu.devices.size(), 2u);
  EXPECT_EQ(gpu.devices[1].name, "RTX B");
  EXPECT_EQ(gpu.devices[1].free_gb, 3.0);
  EXPECT_EQ(dump_json(to_json(gpu)).find("\"devices\": [{\"name\": \"RTX A\", \"total_gb\": 8.0, \"free_gb\": 6.0}"),
            dump_json(to_json(gpu)).find("\"devices\""));

  // Adding a GPU is another machine.
  tools_.set_state({{"name", "RTX A"}, {"total_mib", 8192}, {"free_mib", 6144}});
  EXPECT_NE(machine_fingerprint(detect()), machine_fingerprint(gpu));
}

TEST_F(VramProbeTest, FailedQuickQueryFallsBackToDetection) {
  struct Case {
    const char* what;
    Json state;
    double mib;
    const char* source;
  };
  const Case cases[] = {
      {"apple 1 GB: 0.7 GB is 716.8 MiB, rounded",
       {{"system_profiler", says(mac_profile("1 GB"))}},
       717.0,
       "estimated"},
      {"unparsable nvidia answer, vulkan behind it",
       {{"nvidia-smi", says("[N/A]\n")},
        {"vulkaninfo", says(vulkan_summary("deviceName = AMD Radeon Graphics", {"8573157376"}))}},
       7475.0,
       "estimated"},  // 7.3 GB
      {"nvidia failing, nothing else", {{"nvidia-smi", says("6963\n", 6)}}, 0.0, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Measurement m = read_with(c.state);
    EXPECT_EQ(m.value, c.mib);
    EXPECT_EQ(m.source, c.source);
  }
}

}  // namespace
}  // namespace kelmarin
