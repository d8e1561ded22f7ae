// Diagnostic: every stored configuration, newest first, one JSON object a line.
#include "store.h"
#include "util/json.h"

#include <cstdio>
#include <exception>
#include <iostream>

int main() {
  try {
    for (const auto& record : kelmarin::list_configs()) {
      std::cout << kelmarin::dump_json(kelmarin::to_json(record)) << '\n';
    }
    std::cout.flush();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
