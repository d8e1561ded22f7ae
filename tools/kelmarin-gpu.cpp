// Prints the detected GPU record as indented JSON.
#include <iostream>

#include "util/json.h"
#include "util/standard_options.h"
#include "version.h"
#include "vram.h"

namespace {

const char* const HELP =
    "Usage: kelmarin-gpu\n"
    "Detects the GPU and its free memory and prints the record as JSON indented by\n"
    "two spaces. The free memory is measured with nvidia-smi on NVIDIA, estimated\n"
    "on Apple (system_profiler) and Vulkan (vulkaninfo), and absent without a GPU;\n"
    "the record's source says which.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = kelmarin::answer_help_or_version(argc, argv, HELP, kelmarin::VERSION_LINE)) return *status;
  std::cout << kelmarin::dump_json(kelmarin::to_json(kelmarin::detect()), 2) << std::endl;
  return 0;
}
