// Prints the metadata record of one GGUF model file as indented JSON.
#include "gguf.h"
#include "util/json.h"

#include <cstdio>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kelmarin-gguf MODEL.gguf\n";
    return 2;
  }
  try {
    std::cout << kelmarin::dump_json(kelmarin::to_json(kelmarin::read_meta(argv[1])), 2) << '\n' << std::flush;
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
