#include "plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kelmarin {

namespace {

// The KV cache always gets at least this much room when its precision is chosen.
constexpr double KV_ROOM_FLOOR_GB = 0.5;
// Layers and KV heads assumed when the metadata states none.
constexpr std::int64_t LAYERS_FALLBACK = 32;
constexpr std::int64_t KV_HEADS_FALLBACK = 8;
// Below this a product of 64-bit integers cannot overflow, whatever the
// rounding of its estimate as a real (2^62, half the range).
constexpr double EXACT_PRODUCT_LIMIT = 4611686018427387904.0;
// The -ngl value that puts every layer on the GPU.
constexpr const char* ALL_LAYERS = "99";

struct KvPrecision {
  const char* name;
  int bits;
};
// Tried in this order: the first that fits wins.
constexpr std::array<KvPrecision, 3> KV_PRECISIONS = {{{"f16", 16}, {"q8_0", 8}, {"q4_0", 4}}};

// A real truncated toward zero, held inside the 64-bit range.
std::int64_t truncate_toward_zero(double v) {
  constexpr double limit = 9.0e18;
  if (std::isnan(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(v, -limit, limit));
}

// The context the server is given (see plan()). llama-server reads -c 0 as
// "the model's training context": planning that figure sizes the cache the
// server really allocates, where planning 0 would promise a free one, and
// gives the context axis a figure to halve. A request below 0 is no request
// the server knows; reading it as 0 would plan the largest cache on a guess.
std::int64_t planned_context(const ModelMeta& meta, std::int64_t want_ctx) {
  if (meta.n_ctx_train == 0) return want_ctx;
  if (want_ctx == 0) return meta.n_ctx_train;
  return std::min(want_ctx, meta.n_ctx_train);
}

}  // namespace

const std::map<std::string, std::string> LOSSINESS = {
    {"q8_0", "KV at 8-bit: distribution ~identical, negligible quality loss (measured)."},
    {"q4_0", "KV at 4-bit: noticeable on long reasoning; fine for chat/retrieval."},
    {"-ncmoe", "expert-offload to CPU: more context/bigger model, but decode is slower (bandwidth-bound)."},
};

std::vector<std::string> lossiness_of(const FlagList& flags) {
  std::vector<std::string> costs;
  for (const auto& token : flags) {
    const auto it = LOSSINESS.find(token);
    if (it == LOSSINESS.end()) continue;
    if (std::find(costs.begin(), costs.end(), it->second) == costs.end()) costs.push_back(it->second);
  }
  return costs;
}

double kv_gb(const ModelMeta& meta, std::int64_t ctx, int kv_bits) {
  const std::int64_t layers = meta.n_layers != 0 ? meta.n_layers : LAYERS_FALLBACK;
  const std::int64_t heads = meta.n_head_kv != 0 ? meta.n_head_kv : KV_HEADS_FALLBACK;
  const std::int64_t head_dim = meta.head_dim.value_or(0) != 0 ? *meta.head_dim : HEAD_DIM_FALLBACK;
  // The factor 2 counts the K and the V cache. The integer product is exact;
  // only the bytes per element (2, 1 or 0.5) and the unit make it a real.
  // Figures from a file or the command line can exceed any real model: a
  // product past the 64-bit range is taken as a real instead of wrapping.
  const double approx = 2.0 * static_cast<double>(layers) * static_cast<double>(heads) *
                        static_cast<double>(head_dim) * static_cast<double>(ctx);
  // Every factor but ctx is non-zero, so a partial product is never larger
  // than the whole one; with ctx 0 the whole one is 0 and nothing is multiplied.
  double elements = 0.0;
  if (approx != 0.0) {
    elements = std::fabs(approx) >= EXACT_PRODUCT_LIMIT
                   ? approx
                   : static_cast<double>(2 * layers * heads * head_dim * ctx);
  }
  return elements * (kv_bits / 8.0) / 1e9;
}

int kv_type_bits(const std::string& type) {
  static const std::map<std::string, int> BITS = {{"f32", 32}, {"f16", 16}, {"bf16", 16}, {"q8_0", 8},
                                                  {"q5_0", 5}, {"q5_1", 5}, {"q4_0", 4},  {"q4_1", 4},
                                                  {"iq4_nl", 4}};
  const auto it = BITS.find(type);
  return it == BITS.end() ? 16 : it->second;
}

namespace {

struct KvChoice {
  std::string name;
  int bits;
};

// The KV cache's type: the user's, else the first precision whose cache fits
// in `kv_room` GB, else the smallest.
KvChoice choose_kv(const ModelMeta& meta, std::int64_t ctx, const PlanExtras& extras, double kv_room) {
  if (extras.kv_type) return {*extras.kv_type, kv_type_bits(*extras.kv_type)};
  for (const auto& p : KV_PRECISIONS) {
    if (kv_gb(meta, ctx, p.bits) <= kv_room) return {p.name, p.bits};
  }
  return {KV_PRECISIONS.back().name, KV_PRECISIONS.back().bits};
}

}  // namespace

std::pair<FlagList, PlanRationale> plan(const ModelMeta& meta, double free_gb, std::int64_t want_ctx) {
  return plan(meta, free_gb, want_ctx, PlanExtras{});
}

std::pair<FlagList, PlanRationale> plan(const ModelMeta& meta, double free_gb, std::int64_t want_ctx,
                                        const PlanExtras& extras) {
  const double size = meta.size_gb;
  const std::int64_t ctx = planned_context(meta, want_ctx);

  PlanRationale why;
  why.model_gb = size;
  why.free_vram_gb = free_gb;
  why.requested_ctx = ctx;

  // A model larger than the free memory is counted only up to it, so the KV
  // cache is left its floor rather than nothing.
  // The user's additions come first: what they take is not the plan's to give.
  const double room = free_gb - extras.added_gb;
  const double kv_room = std::max(KV_ROOM_FLOOR_GB, room - RESERVE_GB - std::min(size, std::max(room, 0.0)));
  const KvChoice kv = choose_kv(meta, ctx, extras, kv_room);
  const double kvg = kv_gb(meta, ctx, kv.bits);
  why.kv_cache = KvCachePlan{kv.name, round_to(kvg, 2)};

  const double budget = room - RESERVE_GB - kvg;

  FlagList flags = {"-c", std::to_string(ctx)};
  if (kv.name != "f16") {
    flags.insert(flags.end(), {"-ctk", kv.name, "-ctv", kv.name});
  }

  if (size <= budget) {
    flags.insert(flags.end(), {"-ngl", ALL_LAYERS});
    why.strategy = "full GPU offload (model " + format_real(size) + "GB <= budget " +
                   format_real(round_to(budget, 1)) + "GB)";
  } else if (meta.is_moe) {
    // A model of 0.0 GB reaches this point only with a negative budget; it then
    // keeps the minimum of one layer's experts on the GPU, as any model does
    // whose budget holds none.
    const double per_layer = size / static_cast<double>(std::max<std::int64_t>(meta.n_layers, 1));
    const std::int64_t kept =
        per_layer > 0.0 ? std::max<std::int64_t>(1, truncate_toward_zero(budget / per_layer)) : 1;
    // At least 1; compared first, as the difference of a count far below zero
    // and the layers kept would leave the 64-bit range.
    const std::int64_t ncmoe = meta.n_layers > kept ? meta.n_layers - kept : 1;
    flags.insert(flags.end(), {"-ngl", ALL_LAYERS, "-ncmoe", std::to_string(ncmoe), "--no-mmap"});
    why.strategy = "MoE expert-offload: -ncmoe " + std::to_string(ncmoe) + " (offload " +
                   std::to_string(ncmoe) + "/" + std::to_string(meta.n_layers) + " expert layers to CPU)";
  } else {
    const std::int64_t layers = meta.n_layers != 0 ? meta.n_layers : LAYERS_FALLBACK;
    // As above, a 0.0 GB model with a negative budget gets the minimum.
    const std::int64_t ngl =
        size > 0.0
            ? std::max<std::int64_t>(1, truncate_toward_zero(static_cast<double>(layers) * budget / size))
            : 1;
    flags.insert(flags.end(), {"-ngl", std::to_string(ngl)});
    why.strategy = "dense partial offload: -ngl " + std::to_string(ngl) + "/" +
                   std::to_string(meta.n_layers) + " (rest on CPU; slower)";
  }

  why.flags = flags;
  return {flags, why};
}

std::pair<FlagList, PlanRationale> plan_cpu(const ModelMeta& meta, double ram_gb, std::int64_t want_ctx,
                                            const PlanExtras& extras) {
  const double size = meta.size_gb;
  const std::int64_t ctx = planned_context(meta, want_ctx);
  PlanRationale why;
  why.model_gb = size;
  why.free_vram_gb = 0.0;
  why.requested_ctx = ctx;
  why.ram_gb = ram_gb;

  const double kv_room = ram_gb - extras.added_gb - RESERVE_GB - size;
  const KvChoice kv = choose_kv(meta, ctx, extras, kv_room);
  const double kvg = kv_gb(meta, ctx, kv.bits);
  why.kv_cache = KvCachePlan{kv.name, round_to(kvg, 2)};

  FlagList flags = {"-c", std::to_string(ctx)};
  if (kv.name != "f16") flags.insert(flags.end(), {"-ctk", kv.name, "-ctv", kv.name});
  why.strategy = "CPU only: model " + format_real(size) + "GB + KV " + format_real(round_to(kvg, 2)) + "GB in " +
                 format_real(ram_gb) + "GB RAM available (measured)";
  if (size + kvg + extras.added_gb > ram_gb - RESERVE_GB)
    why.notes.push_back("the model and its cache (" + format_real(round_to(size + kvg + extras.added_gb, 2)) +
                        " GB) do not fit the RAM available (" + format_real(ram_gb) +
                        " GB, measured) beside a reserve of " + format_real(RESERVE_GB) +
                        " GB: expect swapping, or a failed load");
  why.flags = flags;
  return {flags, why};
}

double cpu_share_gb(const ModelMeta& meta, const FlagList& flags) {
  const std::int64_t layers = meta.n_layers != 0 ? meta.n_layers : LAYERS_FALLBACK;
  std::int64_t ngl = layers;
  std::int64_t ncmoe = 0;
  for (std::size_t i = 0; i + 1 < flags.size(); ++i) {
    const auto v = [&] { return std::strtoll(flags[i + 1].c_str(), nullptr, 10); };
    if (flags[i] == "-ngl") ngl = std::min<std::int64_t>(std::max<std::int64_t>(v(), 0), layers);
    if (flags[i] == "-ncmoe") ncmoe = std::min<std::int64_t>(std::max<std::int64_t>(v(), 0), layers);
  }
  const double per_layer = meta.size_gb / static_cast<double>(layers);
  double share = per_layer * static_cast<double>(layers - ngl);
  // The expert tensors are nearly all of a MoE layer.
  if (meta.is_moe) share += per_layer * static_cast<double>(std::min(ncmoe, ngl));
  return share;
}

Json to_json(const PlanRationale& why) {
  Json kv = Json::object();
  kv["precision"] = why.kv_cache.precision;
  kv["gb"] = why.kv_cache.gb;
  Json j = Json::object();
  j["model_gb"] = why.model_gb;
  j["free_vram_gb"] = why.free_vram_gb;
  j["requested_ctx"] = why.requested_ctx;
  j["kv_cache"] = kv;
  j["strategy"] = why.strategy;
  j["flags"] = why.flags;
  if (why.ram_gb) j["ram_gb"] = *why.ram_gb;
  if (!why.notes.empty()) j["notes"] = why.notes;
  return j;
}

std::optional<std::string> context_cap_note(const ModelMeta& meta, std::int64_t want_ctx) {
  if (meta.n_ctx_train <= 0 || want_ctx <= meta.n_ctx_train) return std::nullopt;
  return "note  : ctx " + std::to_string(want_ctx) + " asked for is above the model's training context " +
         std::to_string(meta.n_ctx_train) + "; capped to " + std::to_string(meta.n_ctx_train);
}

}  // namespace kelmarin
