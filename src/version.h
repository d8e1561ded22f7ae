// The package's version. The build declares it once (project() in the top
// CMakeLists.txt) and hands it to every target as KELMARIN_VERSION.
#pragma once

#include <string_view>

namespace kelmarin {

inline constexpr std::string_view VERSION = KELMARIN_VERSION;
// What every command answers to --version.
inline constexpr std::string_view VERSION_LINE = "kelmarin " KELMARIN_VERSION;

}  // namespace kelmarin
