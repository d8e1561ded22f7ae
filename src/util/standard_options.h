// The two options every command answers before it does anything else: --help
// and --version. Knows nothing of Kelmarin; each command brings its own texts.
#pragma once

#include <iosfwd>
#include <optional>
#include <string_view>

namespace kelmarin {

// Looks through the arguments after the program name, up to a "--" that ends
// the options. The first of "-h", "--help" or "--version" found decides: `help`
// or `version` is written to `out` (a line feed added when the text lacks one)
// and the command's exit status, 0, is returned. Without any of them returns
// nothing, and the command goes on as if this had not looked.
//
// Called first in main(), so asking for help never binds a port, downloads,
// runs an outside tool or creates a file.
std::optional<int> answer_help_or_version(int argc, const char* const* argv, std::string_view help,
                                          std::string_view version, std::ostream& out);
std::optional<int> answer_help_or_version(int argc, const char* const* argv, std::string_view help,
                                          std::string_view version);

}  // namespace kelmarin
