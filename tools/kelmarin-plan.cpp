#include "cli.h"
#include "util/standard_options.h"
#include "version.h"

namespace {

const char* const HELP =
    "Usage: kelmarin-plan MODEL [CTX]\n"
    "Reads the GGUF model file MODEL, detects the GPU and plans llama-server's\n"
    "flags for a context of CTX tokens; prints the plan's rationale as JSON\n"
    "indented by two spaces, then \"FLAGS: \" and the flags. Nothing is launched.\n"
    "\n"
    "Arguments:\n"
    "  MODEL       path of the GGUF model file\n"
    "  CTX         context length asked for (default: 8192)\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = kelmarin::answer_help_or_version(argc, argv, HELP, kelmarin::VERSION_LINE)) return *status;
  return kelmarin::plan_diag_main(argc, argv);
}
