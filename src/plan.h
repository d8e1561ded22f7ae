// The launch planner: model metadata, free GPU memory and a requested context
// length in; the first llama-server flag list and its explanation out.
// Pure arithmetic: no input or output, no state, no errors.
#pragma once

#include "gguf.h"
#include "util/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelmarin {

// The llama-server command-line tokens of one configuration.
using FlagList = std::vector<std::string>;

inline constexpr double RESERVE_GB = 1.3;
inline constexpr std::int64_t HEAD_DIM_FALLBACK = 128;
inline constexpr std::int64_t DEFAULT_CTX = 8192;

struct KvCachePlan {
  std::string precision;  // "f16", "q8_0", "q4_0"
  double gb = 0.0;        // rounded to 2 decimals
};

struct PlanRationale {
  double model_gb = 0.0;
  double free_vram_gb = 0.0;
  std::int64_t requested_ctx = 0;
  KvCachePlan kv_cache;
  std::string strategy;
  FlagList flags;
};

Json to_json(const PlanRationale& why);

// The cost of each degrading flag token, in plain words.
extern const std::map<std::string, std::string> LOSSINESS;

// The cost texts of `flags`: each token's LOSSINESS text, once, in order of
// first occurrence.
std::vector<std::string> lossiness_of(const FlagList& flags);

// Decimal GB of a KV cache of `ctx` positions at `kv_bits` bits per element.
double kv_gb(const ModelMeta& meta, std::int64_t ctx, int kv_bits);

std::pair<FlagList, PlanRationale> plan(const ModelMeta& meta, double free_gb,
                                        std::int64_t want_ctx = DEFAULT_CTX);

}  // namespace kelmarin
