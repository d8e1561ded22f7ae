// A GGUF model whose metadata is dominated by its tokenizer, as in real
// models: token strings, scores and types, and merge rules.
#pragma once

#include "support/gguf_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelmarin::bench {

// Deterministic token-like text of 1 to 12 bytes, some of them UTF-8.
inline std::string token_text(std::size_t i) {
  static const char* const pieces[] = {"\xe2\x96\x81", "th", "e", "ing", "ion", "s", "re", "\xc3\xa9", "a", "on"};
  std::string t;
  std::size_t n = i;
  do {
    t += pieces[n % 10];
    n /= 10;
  } while (n > 0 && t.size() < 12);
  return t;
}

inline testing::GgufWriter vocab_model(std::size_t tokens, std::size_t merges) {
  std::vector<std::string> token_list;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
  token_list.reserve(tokens);
  for (std::size_t i = 0; i < tokens; ++i) {
    token_list.push_back(token_text(i));
    scores.push_back(-static_cast<float>(i));
    types.push_back(i < 256 ? 6 : 1);
  }
  std::vector<std::string> merge_list;
  merge_list.reserve(merges);
  for (std::size_t i = 0; i < merges; ++i) merge_list.push_back(token_text(i) + " " + token_text(i * 7 + 3));

  testing::GgufWriter w = testing::GgufWriter::llama("Bench 8B", 32, 8, 131072);
  w.str("tokenizer.ggml.model", "gpt2")
      .str_array("tokenizer.ggml.tokens", token_list)
      .f32_array("tokenizer.ggml.scores", scores)
      .i32_array("tokenizer.ggml.token_type", types)
      .str_array("tokenizer.ggml.merges", merge_list)
      .u32("tokenizer.ggml.bos_token_id", 1);
  return w;
}

}  // namespace kelmarin::bench
