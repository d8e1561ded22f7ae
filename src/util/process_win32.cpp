// Windows child processes: CreateProcessW with inherited handles. Built only on
// Windows (CMake picks this file instead of process_posix.cpp).
#include "util/process.h"

#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace kelmarin {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(c);
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const Argv& argv) {
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd.push_back(L' ');
    cmd += quote_arg(widen(a));
  }
  return cmd;
}

std::string last_error_text() {
  char buf[512] = {0};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0,
                 buf, sizeof buf, nullptr);
  return buf;
}

class WinProcess final : public Process {
 public:
  explicit WinProcess(PROCESS_INFORMATION pi) : pi_(pi) { CloseHandle(pi_.hThread); }
  ~WinProcess() override { CloseHandle(pi_.hProcess); }
  int pid() const override { return static_cast<int>(pi_.dwProcessId); }
  std::optional<int> poll() override {
    DWORD code = 0;
    if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) return std::nullopt;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<int>(code);
  }
  std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
    WaitForSingleObject(pi_.hProcess, timeout ? static_cast<DWORD>(timeout->count()) : INFINITE);
    return poll();
  }
  // Windows has no polite signal for a console child; ending it is the request.
  void terminate() override {
    if (!poll()) TerminateProcess(pi_.hProcess, 1);
  }
  void kill() override { terminate(); }

 private:
  PROCESS_INFORMATION pi_;
};

}  // namespace

std::shared_ptr<Process> Process::start(const Argv& argv, const std::filesystem::path& output_file) {
  if (argv.empty()) throw std::runtime_error("cannot start a program: empty command line");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = CreateFileW(output_file.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + output_file.string());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(argv);
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                                 nullptr, nullptr, &si, &pi);
  CloseHandle(out);
  if (!ok) throw std::runtime_error("cannot start " + argv[0] + ": " + last_error_text());
  return std::make_shared<WinProcess>(pi);
}

RunResult run_capture(const Argv& argv, std::optional<std::chrono::milliseconds> timeout,
                      ErrorStream err_mode) {
  RunResult result;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  CreatePipe(&out_r, &out_w, &sa, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  if (err_mode == ErrorStream::Capture) {
    CreatePipe(&err_r, &err_w, &sa, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_w;
  si.hStdError = err_mode == ErrorStream::Capture ? err_w
                 : err_mode == ErrorStream::Inherit ? GetStdHandle(STD_ERROR_HANDLE)
                                                    : nullptr;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(argv);
  const BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &pi);
  CloseHandle(out_w);
  if (err_w) CloseHandle(err_w);
  if (!ok) {
    result.error = last_error_text();
    CloseHandle(out_r);
    if (err_r) CloseHandle(err_r);
    return result;
  }
  result.started = true;
  auto drain = [](HANDLE h, std::string* sink) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
  };
  std::thread out_thread(drain, out_r, &result.out);
  std::thread err_thread;
  if (err_r) err_thread = std::thread(drain, err_r, &result.err);
  const DWORD w = WaitForSingleObject(pi.hProcess, timeout ? static_cast<DWORD>(timeout->count()) : INFINITE);
  if (w == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exit_code = static_cast<int>(code);
  out_thread.join();
  if (err_thread.joinable()) err_thread.join();
  CloseHandle(out_r);
  if (err_r) CloseHandle(err_r);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return result;
}

int run_inherit(const Argv& argv) {
  if (argv.empty()) throw std::runtime_error("cannot start a program: empty command line");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = command_line(argv);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + last_error_text());
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return static_cast<int>(code);
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  wchar_t buf[MAX_PATH];
  const std::wstring w = widen(name);
  if (SearchPathW(nullptr, w.c_str(), nullptr, MAX_PATH, buf, nullptr) == 0) return std::nullopt;
  return std::filesystem::path(buf);
}

int current_process_id() {
  return static_cast<int>(GetCurrentProcessId());
}

bool process_alive(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Denied access means the process is there, owned by someone else.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

}  // namespace kelmarin
