// Diagnostic: every stored configuration, newest first, one JSON object a line.
#include "store.h"
#include "util/json.h"
#include "util/standard_options.h"
#include "util/text.h"
#include "version.h"

#include <cstdio>
#include <exception>
#include <iostream>

namespace {

const char* const HELP =
    "Usage: kelmarin-store\n"
    "Prints every configuration the store remembers, newest first, one JSON object\n"
    "a line, and nothing when it remembers none. It only reads: it creates no\n"
    "database, folder or journal.\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUINDLE_DB  configuration database (default: ~/.quindle/configs.db)\n";

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = kelmarin::answer_help_or_version(argc, argv, HELP, kelmarin::VERSION_LINE)) return *status;
  try {
    for (const auto& record : kelmarin::ConfigStore::open_read_only(kelmarin::DB_PATH()).list_configs()) {
      std::cout << kelmarin::dump_json(kelmarin::to_json(record)) << '\n';
    }
    std::cout.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << kelmarin::printable(e.what()) << '\n';
    return 1;
  }
}
