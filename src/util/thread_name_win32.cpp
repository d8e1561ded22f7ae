#include <windows.h>

#include <string>

#include "util/thread_name.h"

namespace kelmarin {

void set_current_thread_name(const std::string& name) noexcept {
  // Looked up at run time: older systems (and older SDK headers) lack it, and
  // a thread without a name works the same.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (!set) return;
  // Thread names are wide strings; the names given here are ASCII.
  const std::wstring wide(name.begin(), name.end());
  set(::GetCurrentThread(), wide.c_str());
}

}  // namespace kelmarin
