// GGUF model metadata reader.
//
// File layout read (GGUF version 2 and later; all numbers little-endian):
//   magic               4 bytes, "GGUF"
//   version             uint32 (version 1, with 32-bit counts, is rejected)
//   tensor count        uint64 (ignored)
//   metadata count      uint64
//   entries             key (string), value type (uint32), value
// A string is a uint64 byte length and that many bytes (UTF-8). Value types:
//   0 u8, 1 i8, 2 u16, 3 i16, 4 u32, 5 i32, 6 f32, 7 bool, 8 string,
//   9 array (element type uint32, count uint64, elements), 10 u64, 11 i64, 12 f64.
// Tensor descriptions and tensor data, which follow, are never read.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kelmarin {

// What the rest of the system needs to know about a model file. Field order is
// the key order of its JSON form.
struct ModelMeta {
  std::string path;                   // as the caller gave it
  std::int64_t size_bytes = 0;        // from the file system
  double size_gb = 0.0;               // size_bytes / 1e9, rounded to 2 decimals
  std::optional<std::string> arch;    // "general.architecture"
  std::optional<std::string> name;    // "general.name"
  std::optional<std::int64_t> quant;  // "general.file_type"
  std::int64_t n_layers = 32;         // *.block_count
  std::int64_t n_experts = 0;         // *.expert_count
  std::int64_t n_experts_used = 0;    // *.expert_used_count
  std::int64_t n_embd = 0;            // *.embedding_length
  std::int64_t n_head = 0;            // *.attention.head_count
  std::optional<std::int64_t> head_dim;
  std::int64_t n_head_kv = 0;         // *.attention.head_count_kv
  std::int64_t n_ctx_train = 0;       // *.context_length
  bool is_moe = false;                // expert count > 1
};

// Reads the header and metadata of the GGUF file at `path`.
// Throws std::runtime_error with a one-line message naming the file when it
// cannot be opened or read, is not a GGUF file ("{path} is not a GGUF file"),
// is a GGUF version this reader does not support, holds a value type outside
// 0-12 ("unhandled gguf value type {code}"), or ends before its metadata does.
// Memory use does not grow with counts read from the file.
ModelMeta read_meta(const std::string& path);

// The record as JSON, keys in field order, absent values as null.
Json to_json(const ModelMeta& meta);

}  // namespace kelmarin
