// Test helper: a program whose output and exit status the test chooses, to
// stand in for a tool that is asked for a version or a driver text. Arguments
// are ignored.
//
//   KELMARIN_FAKE_STDOUT  written to standard output ("\n" escapes allowed as-is)
//   KELMARIN_FAKE_STDERR  written to standard error
//   KELMARIN_FAKE_EXIT    exit status (default 0)
#include <cstdlib>
#include <iostream>
#include <string>

int main() {
  if (const char* out = std::getenv("KELMARIN_FAKE_STDOUT")) std::cout << out;
  if (const char* err = std::getenv("KELMARIN_FAKE_STDERR")) std::cerr << err;
  const char* code = std::getenv("KELMARIN_FAKE_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
