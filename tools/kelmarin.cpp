#include <string_view>

#include "cli.h"
#include "util/standard_options.h"
#include "version.h"

int main(int argc, char** argv) {
  // `ps`, `stop` and `serve` answer --help with their own text.
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "ps" || command == "stop" || command == "serve") return kelmarin::main_cli(argc, argv);
  if (const auto status = kelmarin::answer_help_or_version(argc, argv, kelmarin::help_text(), kelmarin::VERSION_LINE))
    return *status;
  return kelmarin::main_cli(argc, argv);
}
