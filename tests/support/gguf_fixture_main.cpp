// Test helper: writes a llama-style GGUF model file (GgufWriter::llama: 32
// layers, 8 KV heads, head size 128, training context 131072), for tests that
// drive the programs from outside C++.
//
//   gguf-fixture PATH NAME [SIZE_BYTES [--weights]]
//
// NAME becomes general.name, byte for byte. With SIZE_BYTES the file is
// extended to that size with a hole, so a model of several GB costs nothing on
// disk. With --weights each layer also gets a weight tensor (f32, 4096 wide)
// so that the layers' tensors claim nearly all of SIZE_BYTES, as a real
// model's do: the footprint estimate then sees weights of the file's size
// (without them it sees none). Exits 0; 1 with the message when the file
// cannot be written; 2 with a usage line for bad arguments.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "gguf_writer.h"
#include "util/text.h"

int main(int argc, char** argv) {
  const bool weights = argc == 5 && std::string(argv[4]) == "--weights";
  if ((argc != 3 && argc != 4 && argc != 5) || (argc == 5 && !weights)) {
    std::cerr << "usage: gguf-fixture PATH NAME [SIZE_BYTES [--weights]]\n";
    return 2;
  }
  std::optional<std::uint64_t> size;
  if (argc >= 4) {
    const auto parsed = kelmarin::parse_int(argv[3]);
    if (!parsed || *parsed < 0) {
      std::cerr << "gguf-fixture: SIZE_BYTES must be a whole number, got " << argv[3] << "\n";
      return 2;
    }
    size = static_cast<std::uint64_t>(*parsed);
  }
  try {
    auto w = kelmarin::testing::GgufWriter::llama(argv[2]);
    if (weights) {
      // 32 layers (llama()'s), each one tensor of 4096 f32 columns; what the
      // header takes is left over below SIZE_BYTES.
      constexpr std::uint64_t layers = 32, width = 4096, row_bytes = width * 4;
      const std::uint64_t rows = (*size - (1 << 20)) / layers / row_bytes;
      for (std::uint64_t i = 0; i < layers; ++i)
        w.tensor("blk." + std::to_string(i) + ".ffn_down.weight", {width, rows}, 0, i * rows * row_bytes);
      w.data_bytes(layers * rows * row_bytes);
    }
    w.write(argv[1], size);
  } catch (const std::exception& e) {
    std::cerr << "gguf-fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
