#include "util/standard_options.h"

#include <iostream>
#include <string>

namespace kelmarin {

std::optional<int> answer_help_or_version(int argc, const char* const* argv, std::string_view help,
                                          std::string_view version, std::ostream& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;  // what follows is a name, even "--help"
    std::string_view text;
    if (arg == "-h" || arg == "--help") {
      text = help;
    } else if (arg == "--version") {
      text = version;
    } else {
      continue;
    }
    out << text;
    if (text.empty() || text.back() != '\n') out << '\n';
    out.flush();
    return 0;
  }
  return std::nullopt;
}

std::optional<int> answer_help_or_version(int argc, const char* const* argv, std::string_view help,
                                          std::string_view version) {
  return answer_help_or_version(argc, argv, help, version, std::cout);
}

}  // namespace kelmarin
