// Test helper: writes a llama-style GGUF model file (GgufWriter::llama: 32
// layers, 8 KV heads, head size 128, training context 131072), for tests that
// drive the programs from outside C++.
//
//   gguf-fixture PATH NAME [SIZE_BYTES]
//
// NAME becomes general.name, byte for byte. With SIZE_BYTES the file is
// extended to that size with a hole, so a model of several GB costs nothing on
// disk. Exits 0; 1 with the message when the file cannot be written; 2 with a
// usage line for bad arguments.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "gguf_writer.h"
#include "util/text.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: gguf-fixture PATH NAME [SIZE_BYTES]\n";
    return 2;
  }
  std::optional<std::uint64_t> size;
  if (argc == 4) {
    const auto parsed = kelmarin::parse_int(argv[3]);
    if (!parsed || *parsed < 0) {
      std::cerr << "gguf-fixture: SIZE_BYTES must be a whole number, got " << argv[3] << "\n";
      return 2;
    }
    size = static_cast<std::uint64_t>(*parsed);
  }
  try {
    kelmarin::testing::GgufWriter::llama(argv[2]).write(argv[1], size);
  } catch (const std::exception& e) {
    std::cerr << "gguf-fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
