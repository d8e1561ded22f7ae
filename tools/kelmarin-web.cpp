// The web UI on its own: `kelmarin-web [PORT]` serves the page and its API on
// 127.0.0.1 (default port 8770) until Ctrl-C.
#include "interrupt_policy.h"
#include "util/standard_options.h"
#include "version.h"
#include "web.h"

#include <string>

namespace {

const std::string HELP = std::string(
    "Usage: kelmarin-web [PORT]\n"
    "Serves the web UI (launch a model, chat with it, follow the watchdog) and its\n"
    "API on 127.0.0.1:PORT until Ctrl-C. Unlike kelmarin-app it provides no\n"
    "llama-server and opens no browser.\n"
    "\n"
    "Arguments:\n"
    "  PORT        port to serve on (default: 8770)\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUINDLE_DB    configuration database (default: ~/.quindle/configs.db)\n"
    "  LLAMA_SERVER  the llama-server program launches use (default: llama-server on PATH)\n") +
    "\n" + std::string(kelmarin::INTERRUPT_HELP);

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = kelmarin::answer_help_or_version(argc, argv, HELP, kelmarin::VERSION_LINE)) return *status;
  return kelmarin::web_cli_main(argc, argv);
}
