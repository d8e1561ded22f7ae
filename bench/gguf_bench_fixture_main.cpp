// gguf-bench-fixture PATH TOKENS MERGES: writes a GGUF file with that many
// vocabulary tokens and merge rules.
#include "gguf_vocab_model.h"

#include <cstdlib>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gguf-bench-fixture PATH TOKENS MERGES\n";
    return 2;
  }
  try {
    kelmarin::bench::vocab_model(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10))
        .write(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
