// Stand-in for the GPU tools nvidia-smi, system_profiler and vulkaninfo.
//
// One program plays all three: a test links or copies it under the tool's name
// into a directory of its own and puts that directory first on PATH. The name it
// was started under (the last part of argv[0]) picks the tool.
//
// What it does is read, on every run, from the JSON file named by the
// environment variable FAKE_GPU_STATE:
//
//   {
//     "name": "Example GPU",      the simulated NVIDIA card, answered by
//     "total_mib": 8192,          nvidia-smi's queries below; another stand-in
//     "free_mib": 6963,           may rewrite free_mib to simulate memory use
//     "driver_version": "550.54", (write a new file and rename it into place)
//     "power_draw": 85.31,        optional: a number, or a text printed as it is
//                                 ("[N/A]", as when absent)
//     "shared": "ledger",         optional: one card shared by the stand-in
//                                 llama-servers (support/gpu_ledger.h), a
//                                 folder relative to this file's: free_mib is
//                                 then what is free while none of them holds
//                                 memory (default: total_mib), and nvidia-smi
//                                 answers it less what the live ones hold
//     "gpus": [{"name": ..., "total_mib": ..., "free_mib": ...}, ...]
//                                 optional: several cards; nvidia-smi then
//                                 answers one line per card (name, total_mib
//                                 and free_mib above are not read)
//
//     "nvidia-smi":      {...},   optional, per tool: replaces the tool's whole
//     "system_profiler": {...},   behaviour for any command line it accepts:
//     "vulkaninfo":      {...}      "stdout": text printed on standard output
//   }                               "stderr": text printed on standard error
//                                   "exit":   exit status (default 0)
//                                   "hang_s": seconds to sleep first (default 0)
//
// Command lines accepted (anything else: exit status 2):
//   nvidia-smi --query-gpu=name,memory.total,memory.free --format=csv,noheader,nounits
//       -> "{name}, {total_mib}, {free_mib}"
//   nvidia-smi --query-gpu=memory.free --format=csv,noheader,nounits  -> "{free_mib}"
//   nvidia-smi --query-gpu=driver_version --format=csv,noheader       -> "{driver_version}"
//   nvidia-smi --query-gpu=power.draw --format=csv,noheader,nounits   -> "{power_draw}"
//   system_profiler SPHardwareDataType
//   vulkaninfo --summary
// nvidia-smi without "name" fails like a machine whose driver is not loaded
// (exit 9); system_profiler and vulkaninfo without their entry fail with exit 1.
//
// When FAKE_GPU_LOG names a file, every run appends one line to it: the tool's
// name and its arguments joined by single blanks.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gpu_ledger.h"
#include "util/json.h"

namespace {

using kelmarin::Json;

int emit(const Json& behaviour) {
  const double hang_s = behaviour.value("hang_s", 0.0);
  if (hang_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(hang_s));
  std::cerr << behaviour.value("stderr", std::string());
  std::cout << behaviour.value("stdout", std::string());
  return behaviour.value("exit", 0);
}

int fail(const std::string& message, int code) {
  std::cerr << message << "\n";
  return code;
}

std::string mib(const Json& state, const char* key) {
  const Json& v = state.at(key);
  return v.is_number_integer() ? std::to_string(v.get<long long>()) : v.get<std::string>();
}

// nvidia-smi's answer for a card that cannot report its power is "[N/A]".
std::string power_draw(const Json& state) {
  if (!state.contains("power_draw")) return "[N/A]";
  const Json& v = state.at("power_draw");
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return kelmarin::format_real(v.get<double>());
  return v.get<std::string>();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> args(argv + 1, argv + argc);

  if (const char* log = std::getenv("FAKE_GPU_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << tool;
    for (const auto& a : args) out << " " << a;
    out << "\n";
  }

  Json state = Json::object();
  if (const char* path = std::getenv("FAKE_GPU_STATE")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
      state = kelmarin::parse_json(text.str());
    } catch (const std::exception& e) {
      return fail(tool + ": bad FAKE_GPU_STATE: " + e.what(), 3);
    }
  }

  if (tool == "nvidia-smi" && state.contains("shared") && !state.contains("gpus")) {
    try {
      const auto ledger = kelmarin::testing::shared_ledger(state, std::getenv("FAKE_GPU_STATE"));
      const double free = kelmarin::testing::shared_capacity_mib(state) - ledger->used_mib();
      state["free_mib"] = static_cast<long long>(std::max(0.0, free));
    } catch (const std::exception& e) {
      return fail(tool + ": bad shared ledger: " + e.what(), 3);
    }
  }

  if (tool == "nvidia-smi") {
    const std::string nounits = "--format=csv,noheader,nounits";
    std::string answer;
    const bool has_card = state.contains("name") || state.contains("gpus");
    // One entry per card: the "gpus" list, or the one card of the state itself.
    std::vector<Json> cards;
    if (state.contains("gpus")) {
      for (const auto& g : state.at("gpus")) cards.push_back(g);
    } else if (has_card) {
      cards.push_back(state);
    }
    const auto per_card = [&](const auto& line) {
      std::string out;
      for (const auto& c : cards) out += (out.empty() ? "" : "\n") + line(c);
      return out;
    };
    if (args == std::vector<std::string>{"--query-gpu=name,memory.total,memory.free", nounits}) {
      answer = per_card([](const Json& c) {
        return c.at("name").get<std::string>() + ", " + mib(c, "total_mib") + ", " + mib(c, "free_mib");
      });
    } else if (args == std::vector<std::string>{"--query-gpu=memory.free", nounits}) {
      answer = per_card([](const Json& c) { return mib(c, "free_mib"); });
    } else if (args == std::vector<std::string>{"--query-gpu=driver_version", "--format=csv,noheader"}) {
      answer = per_card([&](const Json&) { return state.value("driver_version", std::string("550.54")); });
    } else if (args == std::vector<std::string>{"--query-gpu=power.draw", nounits}) {
      answer = per_card([&](const Json&) { return power_draw(state); });
    } else {
      return fail("nvidia-smi: unsupported command line", 2);
    }
    if (state.contains(tool)) return emit(state.at(tool));
    if (!has_card) {
      return fail("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", 9);
    }
    std::cout << answer << "\n";
    return 0;
  }

  if (tool == "system_profiler" || tool == "vulkaninfo") {
    const std::string expected = tool == "system_profiler" ? "SPHardwareDataType" : "--summary";
    if (args != std::vector<std::string>{expected}) return fail(tool + ": unsupported command line", 2);
    if (state.contains(tool)) return emit(state.at(tool));
    return fail(tool + ": no device", 1);
  }

  return fail("fake-gpu-tool: started under an unknown name: " + tool, 2);
}
