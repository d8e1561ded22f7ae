#include "cli.h"
#include "util/standard_options.h"
#include "version.h"

int main(int argc, char** argv) {
  if (const auto status = kelmarin::answer_help_or_version(argc, argv, kelmarin::help_text(), kelmarin::VERSION_LINE))
    return *status;
  return kelmarin::main_cli(argc, argv);
}
