#include <windows.h>

#include <string>

#include "util/thread_name.h"

namespace kelmarin {

void set_current_thread_name(const std::string& name) noexcept {
  // Thread names are wide strings; the names given here are ASCII.
  const std::wstring wide(name.begin(), name.end());
  ::SetThreadDescription(::GetCurrentThread(), wide.c_str());
}

}  // namespace kelmarin
