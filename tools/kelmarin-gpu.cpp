#include <iostream>

#include "util/json.h"
#include "vram.h"

int main() {
  std::cout << kelmarin::dump_json(kelmarin::to_json(kelmarin::detect()), 2) << std::endl;
  return 0;
}
