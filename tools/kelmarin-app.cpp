/*
 * Answers the help and version options first and hands any other command line to app_main, whose
 * result becomes the exit code.
 */
#include "app.h"
#include "interrupt_policy.h"
#include "util/standard_options.h"
#include "version.h"

#include <string>

namespace {

// Built during static initialization, before main runs. The port, paths and other defaults are
// repeated here as plain text, so changing one in the code means editing this string too.
const std::string HELP = std::string(
    "Usage: kelmarin-app [PORT]\n"
    "  or:  kelmarin-app --selftest\n"
    "The desktop launcher: provides a llama-server ($LLAMA_SERVER, PATH, the cached\n"
    "pinned build, or a download verified by SHA-256), serves the web UI on\n"
    "127.0.0.1:PORT and opens it in the default browser.\n"
    "\n"
    "Arguments:\n"
    "  PORT        port of the web UI, digits only (default: 8770)\n"
    "\n"
    "Options:\n"
    "  --selftest  check a packaged build: load every part and read the server\n"
    "              manifest, then exit (default: off)\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUINDLE_DB               configuration database (default: ~/.quindle/configs.db)\n"
    "  LLAMA_SERVER             a llama-server program of your own, used as it is\n"
    "  QUINDLE_SERVER_MANIFEST  the pinned-build manifest (default: server_manifest.json in\n"
    "                           share/kelmarin beside the program)\n"
    "  QUINDLE_SERVER_BASE_URL  download mirror of the pinned build (default: the manifest's)\n"
    "  LOCALAPPDATA             base of the download cache (default: ~/.local/share)\n") +
    "\n" + std::string(kelmarin::INTERRUPT_HELP);

}  // namespace

int main(int argc, char** argv) {
  // The condition tests whether a status is present, not its value: a status of 0 still ends the
  // program here, and app_main is not reached.
  if (const auto status = kelmarin::answer_help_or_version(argc, argv, HELP, kelmarin::VERSION_LINE)) return *status;
  // The arguments go on unchanged, so PORT and --selftest are left for app_main to interpret.
  return kelmarin::app_main(argc, argv);
}
