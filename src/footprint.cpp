#include "footprint.h"

#include "user_flags.h"
#include "util/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <limits>
#include <memory>

namespace kelmarin {
namespace {

// Every spelling llama-server accepts for the options read here.
const std::map<std::string, std::string> SPELLINGS = {
    {"-c", "ctx"},           {"--ctx-size", "ctx"},
    {"-b", "batch"},         {"--batch-size", "batch"},
    {"-ub", "ubatch"},       {"--ubatch-size", "ubatch"},
    {"-ctk", "type_k"},      {"--cache-type-k", "type_k"},
    {"-ctv", "type_v"},      {"--cache-type-v", "type_v"},
    {"-fa", "fa"},           {"--flash-attn", "fa"},
    {"-ngl", "ngl"},         {"--gpu-layers", "ngl"},        {"--n-gpu-layers", "ngl"},
    {"-ncmoe", "ncmoe"},     {"--n-cpu-moe", "ncmoe"},
    {"-cmoe", "cmoe"},       {"--cpu-moe", "cmoe"},
    {"-ot", "ot"},           {"--override-tensor", "ot"},
    {"-nkvo", "nkvo"},       {"--no-kv-offload", "nkvo"},
    {"-np", "np"},           {"--parallel", "np"},
    {"-kvu", "kvu"},         {"--kv-unified", "kvu"},
    {"-no-kvu", "no_kvu"},   {"--no-kv-unified", "no_kvu"},
    {"-mm", "mmproj"},       {"--mmproj", "mmproj"},
    {"--no-mmproj-offload", "no_mmproj_offload"},
    {"--mmproj-offload", "mmproj_offload"},
    // The draft model of speculative decoding: llama.cpp's short and long
    // spellings, and the longer ones newer builds use.
    {"-md", "draft"},        {"--model-draft", "draft"},     {"--spec-draft-model", "draft"},
    {"-ngld", "ngld"},       {"--gpu-layers-draft", "ngld"}, {"--n-gpu-layers-draft", "ngld"},
    {"--spec-draft-ngl", "ngld"},
    {"-ctkd", "type_k_draft"}, {"--cache-type-k-draft", "type_k_draft"}, {"--spec-draft-type-k", "type_k_draft"},
    {"-ctvd", "type_v_draft"}, {"--cache-type-v-draft", "type_v_draft"}, {"--spec-draft-type-v", "type_v_draft"},
};

// The expert tensors llama-server keeps on the CPU for -ncmoe and -cmoe.
constexpr std::string_view EXPERTS_PATTERN = R"(\.ffn_(up|down|gate|gate_up)_(ch|)exps)";

// A KV cache type: elements per block and bytes per block (ggml's type traits).
struct KvType {
  std::string_view name;
  std::int64_t block;
  std::int64_t bytes;
};
constexpr KvType KV_TYPES[] = {
    {"f32", 1, 4},     {"f16", 1, 2},     {"bf16", 1, 2},    {"q8_0", 32, 34},   {"q4_0", 32, 18},
    {"q4_1", 32, 20},  {"q5_0", 32, 22},  {"q5_1", 32, 24},  {"iq4_nl", 32, 18},
};

const KvType* kv_type(const std::string& name) {
  for (const KvType& t : KV_TYPES) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

bool quantized(const std::string& type) {
  const KvType* t = kv_type(type);
  return t && t->block > 1;
}

constexpr std::int64_t MIB = 1 << 20;

// llama.cpp keeps the context and the batch sizes in 32 bits and has at most
// 256 sequences; figures beyond are clamped to these, so no product of them
// overflows.
constexpr std::int64_t MAX_CTX = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t MAX_BATCH = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t MAX_SLOTS = 256;

// What a projector needs beside its weights while it encodes: not measured
// on the rig (it has no projector), an allowance.
constexpr std::int64_t PROJECTOR_COMPUTE_BYTES = 512 * MIB;

std::int64_t round_up(std::int64_t v, std::int64_t to) { return (v + to - 1) / to * to; }

// Sizes are worked out in doubles, exact below 2^53 bytes, so that figures
// from a corrupt file or absurd flags cannot overflow; the result is clamped.
std::int64_t to_bytes(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(MAX_PART_BYTES)) return MAX_PART_BYTES;
  return static_cast<std::int64_t>(v);
}

// A size read from the file: at least 0.
std::int64_t size_of(std::int64_t v) { return std::max<std::int64_t>(v, 0); }

std::optional<std::int64_t> number(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return parse_int(trim(*v));
}

// The layer of a tensor named "blk.N. ...", or nothing.
std::optional<std::int64_t> layer_of(const std::string& name) {
  if (!name.starts_with("blk.")) return std::nullopt;
  const auto dot = name.find('.', 4);
  if (dot == std::string::npos) return std::nullopt;
  return parse_int(std::string_view(name).substr(4, dot - 4));
}

// Tensors llama.cpp reads by row lookup, which it keeps on the CPU.
bool is_input_tensor(const std::string& name) {
  return name.starts_with("token_embd.") || name.starts_with("position_embd.") || name.starts_with("token_types.");
}

const TensorInfo* find_tensor(const ModelFile& m, const std::string& name) {
  for (const TensorInfo& t : m.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The second dimension of a tensor (rows of a 2-D weight), or nothing.
std::optional<std::int64_t> rows_of(const TensorInfo* t) {
  if (!t || t->dims.size() < 2) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(t->dims[1], std::numeric_limits<std::int32_t>::max()));
}

std::int64_t vocabulary(const ModelFile& m) {
  for (const char* name : {"token_embd.weight", "output.weight"}) {
    if (const auto rows = rows_of(find_tensor(m, name))) return *rows;
  }
  return 0;
}

// One -ot rule: the tensors its pattern finds go to its buffer.
struct Override {
  std::unique_ptr<RE2> pattern;
  bool cpu = false;
};

struct Placement {
  std::int64_t n_layer = 0;
  std::int64_t first_gpu_layer = 0;  // layers from here on (the output counting as n_layer) go to the GPU
  std::vector<Override> overrides;

  bool layer_on_gpu(std::int64_t il) const { return il >= first_gpu_layer; }
};

Placement placement(const ModelFile& m, const FootprintConfig& c, bool gpu, std::vector<std::string>& notes) {
  const ModelMeta& meta = m.meta;
  Placement p;
  // Every layer has tensors: a layer count beyond the tensor count is a
  // corrupt figure, not a model.
  p.n_layer = std::min<std::int64_t>(size_of(meta.n_layers), static_cast<std::int64_t>(m.tensors.size()));
  std::int64_t ngl = c.gpu_layers.value_or(p.n_layer + 1);
  if (ngl < 0) ngl = p.n_layer + 1;
  if (!gpu) ngl = 0;
  p.first_gpu_layer = std::max<std::int64_t>(p.n_layer + 1 - ngl, 0);
  if (!gpu) p.first_gpu_layer = p.n_layer + 1;
  const auto add = [&](const std::string& pattern, bool cpu) {
    RE2::Options o;
    o.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, o);
    if (!re->ok()) {
      notes.push_back("tensor override " + pattern + ": a pattern this estimate cannot read, not counted");
      return;
    }
    p.overrides.push_back({std::move(re), cpu});
  };
  if (c.cpu_moe_all) add(std::string(EXPERTS_PATTERN), true);
  // Patterns for layers the model does not have would find nothing.
  for (std::int64_t i = 0; i < std::min(c.cpu_moe_layers, p.n_layer); ++i)
    add("blk\\." + std::to_string(i) + std::string(EXPERTS_PATTERN), true);
  for (const auto& [pattern, buffer] : c.overrides) add(pattern, buffer.starts_with("CPU"));
  return p;
}

// Whether a tensor lies on the GPU.
bool on_gpu(const Placement& p, const std::string& name) {
  for (const Override& o : p.overrides) {
    if (RE2::PartialMatch(name, *o.pattern)) return !o.cpu;
  }
  if (is_input_tensor(name)) return false;
  const auto il = layer_of(name);
  return p.layer_on_gpu(il.value_or(p.n_layer));
}

DeviceBytes weights(const ModelFile& m, const Placement& p, bool gpu, std::vector<std::string>& notes) {
  double on_device = 0.0, on_host = 0.0;
  std::int64_t unknown = 0;
  for (const TensorInfo& t : m.tensors) {
    if (!t.bytes) {
      ++unknown;
      continue;
    }
    (gpu && on_gpu(p, t.name) ? on_device : on_host) += static_cast<double>(*t.bytes);
  }
  DeviceBytes w{to_bytes(on_device), to_bytes(on_host)};
  // A model without its own output matrix computes its logits with the token
  // embedding; llama.cpp then keeps a second copy of it with the output
  // layer when that lies on the GPU.
  const TensorInfo* embd = find_tensor(m, "token_embd.weight");
  if (gpu && embd && embd->bytes && !find_tensor(m, "output.weight") && p.layer_on_gpu(p.n_layer))
    w.gpu = to_bytes(static_cast<double>(w.gpu) + static_cast<double>(*embd->bytes));
  if (unknown > 0)
    notes.push_back(std::to_string(unknown) + " tensors of a type this estimate does not know: not counted");
  return w;
}

// K and V widths of one layer (heads x head size), from its weights, else
// from the metadata.
std::pair<std::int64_t, std::int64_t> kv_widths(const ModelFile& m, std::int64_t il) {
  const ModelMeta& meta = m.meta;
  const std::int64_t heads = size_of(meta.n_head_kv > 0 ? meta.n_head_kv : meta.n_head);
  const std::int64_t fallback =
      to_bytes(static_cast<double>(heads) * static_cast<double>(size_of(meta.head_dim.value_or(0))));
  const std::string prefix = "blk." + std::to_string(il) + ".";
  const auto k = rows_of(find_tensor(m, prefix + "attn_k.weight"));
  const auto v = rows_of(find_tensor(m, prefix + "attn_v.weight"));
  return {k.value_or(fallback), v.value_or(k.value_or(fallback))};
}

struct KvShape {
  std::int64_t ctx = 0;      // the context after the training-context default and rounding
  std::int64_t cells = 0;    // cells per stream
  std::int64_t streams = 1;  // 1 unified, else one per slot
};

KvShape kv_shape(const ModelMeta& meta, const FootprintConfig& c) {
  KvShape s;
  const std::int64_t asked = c.ctx > 0 ? c.ctx : meta.n_ctx_train;
  s.ctx = round_up(std::clamp<std::int64_t>(asked, 0, MAX_CTX), KV_CELL_ROUNDING);
  const std::int64_t slots = std::clamp<std::int64_t>(c.slots, 1, MAX_SLOTS);
  if (c.kv_unified) {
    s.cells = s.ctx;
  } else {
    s.cells = round_up(s.ctx / slots, KV_CELL_ROUNDING);
    s.streams = slots;
    s.ctx = s.cells * slots;
  }
  return s;
}

// The rotation matrices of a quantized cache, bytes per layer.
std::int64_t rotation_bytes(const FootprintConfig& c, std::int64_t head_k, std::int64_t head_v) {
  std::int64_t b = 0;
  if (quantized(c.type_k) && head_k > 0 && head_k % 64 == 0) {
    std::int64_t n = 64;
    while (head_k % (2 * n) == 0) n *= 2;
    b += n * n * 4;
  }
  if (quantized(c.type_v) && head_v > 0 && head_v % 64 == 0) b += 64 * 64 * 4;
  return b;
}

DeviceBytes kv_cache(const ModelFile& m, const FootprintConfig& c, const Placement& p, bool gpu, const KvShape& s,
                     std::vector<std::string>& notes) {
  DeviceBytes kv;
  const std::int64_t heads = std::max<std::int64_t>(m.meta.n_head_kv > 0 ? m.meta.n_head_kv : m.meta.n_head, 1);
  for (const std::string* type : {&c.type_k, &c.type_v}) {
    if (!kv_type(*type)) notes.push_back("KV cache type " + *type + ": unknown to this estimate, counted as f16");
  }
  const std::string type_k = kv_type(c.type_k) ? c.type_k : "f16";
  const std::string type_v = kv_type(c.type_v) ? c.type_v : "f16";
  for (std::int64_t il = 0; il < p.n_layer; ++il) {
    const auto [k, v] = kv_widths(m, il);
    const std::int64_t row = kv_type_bytes(type_k, k).value_or(0) + kv_type_bytes(type_v, v).value_or(0);
    const std::int64_t bytes =
        to_bytes(static_cast<double>(row) * static_cast<double>(s.cells) * static_cast<double>(s.streams) +
                 static_cast<double>(rotation_bytes(c, k / heads, v / heads)));
    (gpu && c.kv_offload && p.layer_on_gpu(il) ? kv.gpu : kv.cpu) += bytes;
  }
  return kv;
}

Footprint estimate(const ModelFile& m, const FootprintConfig& c, bool gpu, const ModelFile* draft,
                   const ModelFile* projector) {
  Footprint f;
  const Placement p = placement(m, c, gpu, f.notes);
  f.weights = weights(m, p, gpu, f.notes);
  const KvShape s = kv_shape(m.meta, c);
  f.cells = s.cells * s.streams;
  f.kv = kv_cache(m, c, p, gpu, s, f.notes);

  const std::int64_t slots = std::clamp<std::int64_t>(c.slots, 1, MAX_SLOTS);
  const std::int64_t n_vocab = vocabulary(m);
  f.output.cpu = n_vocab * slots * 4;  // vocabulary below 2^31, slots at most 256

  ComputeShape shape;
  shape.cells = s.cells;
  const std::int64_t batch = std::min(s.ctx, std::clamp<std::int64_t>(c.batch, 1, MAX_BATCH));
  shape.tokens = std::min(batch, std::clamp<std::int64_t>(c.ubatch, 1, MAX_BATCH));
  shape.outputs = std::min(shape.tokens, slots);
  shape.slots = slots;
  shape.n_embd = size_of(m.meta.n_embd);
  shape.n_head = size_of(m.meta.n_head);
  shape.n_head_kv = size_of(m.meta.n_head_kv);
  shape.head_dim = size_of(m.meta.head_dim.value_or(0));
  shape.n_ff = 0;
  if (const auto ff = rows_of(find_tensor(m, "blk.0.ffn_up.weight"))) shape.n_ff = *ff;
  if (const auto ff = rows_of(find_tensor(m, "blk.0.ffn_up_exps.weight"))) {
    const std::int64_t used = std::clamp<std::int64_t>(m.meta.n_experts_used, 1, std::numeric_limits<std::int32_t>::max());
    shape.n_ff = *ff * used;
    shape.moe = true;
  }
  shape.layers = p.n_layer;
  shape.v_quantized = quantized(c.type_v);
  shape.n_vocab = n_vocab;
  // "auto" turns flash attention on wherever the backend has it; every
  // llama.cpp backend has it now.
  shape.flash_attn = c.flash_attn != "off";
  const std::int64_t compute = compute_bytes(shape);
  (gpu && p.layer_on_gpu(p.n_layer) ? f.compute.gpu : f.compute.cpu) += compute;

  if (c.projector) {
    if (!projector) {
      f.notes.push_back("vision projector " + *c.projector + ": cannot be read, not counted");
    } else {
      double w = 0.0;
      for (const TensorInfo& t : projector->tensors) w += static_cast<double>(t.bytes.value_or(0));
      (gpu && c.projector_offload ? f.projector.gpu : f.projector.cpu) += to_bytes(w + PROJECTOR_COMPUTE_BYTES);
      f.notes.push_back("vision projector: its weights and an allowance of " +
                        std::to_string(PROJECTOR_COMPUTE_BYTES / MIB) + " MiB for encoding");
    }
  }
  if (c.draft) {
    if (!draft) {
      f.notes.push_back("draft model " + *c.draft + ": cannot be read, not counted");
    } else {
      FootprintConfig dc;
      dc.ctx = s.ctx;
      dc.batch = c.batch;
      dc.ubatch = c.ubatch;
      dc.type_k = c.draft_type_k;
      dc.type_v = c.draft_type_v;
      dc.flash_attn = c.flash_attn;
      dc.gpu_layers = c.draft_gpu_layers;
      dc.kv_offload = c.kv_offload;
      dc.slots = c.slots;
      dc.kv_unified = c.kv_unified;
      const DeviceBytes d = estimate(*draft, dc, gpu, nullptr, nullptr).sum();
      f.draft = {std::min(d.gpu, MAX_PART_BYTES), std::min(d.cpu, MAX_PART_BYTES)};
    }
  }
  return f;
}

// A figure from a log, which may say anything.
std::int64_t mib_bytes(double mib) { return to_bytes(std::round(mib * static_cast<double>(MIB))); }

// A measured field split into device and host memory.
std::optional<DeviceBytes> measured_bytes(const std::optional<Buffers>& b) {
  if (!b) return std::nullopt;
  return DeviceBytes{mib_bytes(total_mib(b, false).value_or(0.0)), mib_bytes(total_mib(b, true).value_or(0.0))};
}

// Whether two configurations place the weights alike.
bool same_placement(const FootprintConfig& a, const FootprintConfig& b) {
  return a.gpu_layers == b.gpu_layers && a.cpu_moe_layers == b.cpu_moe_layers && a.cpu_moe_all == b.cpu_moe_all &&
         a.overrides == b.overrides;
}

// Whether two configurations build the same kind of compute graph, so that
// what the formula misses for one it misses alike for the other: another
// context or cache type keeps it, another batch, slot count or flash
// attention setting does not.
bool same_graph(const FootprintConfig& a, const FootprintConfig& b) {
  return (a.flash_attn != "off") == (b.flash_attn != "off") && a.batch == b.batch && a.ubatch == b.ubatch &&
         a.slots == b.slots && a.kv_unified == b.kv_unified;
}

Json bytes_json(const DeviceBytes& b) { return Json{{"gpu", b.gpu}, {"cpu", b.cpu}}; }

}  // namespace

FootprintConfig footprint_config(const FlagList& flags) {
  FootprintConfig c;
  std::optional<bool> unified;
  bool slots_chosen = false;  // -np with a count: the server's "auto" (one shared cache) no longer applies
  for (const auto& [option, value] : option_pairs(flags)) {
    const auto it = SPELLINGS.find(option);
    if (it == SPELLINGS.end()) continue;
    const std::string& key = it->second;
    const auto n = number(value);
    if (key == "ctx" && n) c.ctx = *n;
    else if (key == "batch" && n) c.batch = *n;
    else if (key == "ubatch" && n) c.ubatch = *n;
    else if (key == "type_k" && value) c.type_k = *value;
    else if (key == "type_v" && value) c.type_v = *value;
    else if (key == "fa") c.flash_attn = value.value_or("on");
    else if (key == "ngl") c.gpu_layers = n && *n >= 0 ? n : std::nullopt;
    else if (key == "ncmoe" && n) c.cpu_moe_layers = std::max<std::int64_t>(*n, 0);
    else if (key == "cmoe") c.cpu_moe_all = true;
    else if (key == "ot" && value) {
      for (const std::string& rule : split(*value, ',')) {
        const auto eq = rule.rfind('=');
        if (eq != std::string::npos) c.overrides.emplace_back(rule.substr(0, eq), rule.substr(eq + 1));
      }
    } else if (key == "nkvo") c.kv_offload = false;
    else if (key == "np" && n) {
      slots_chosen = *n >= 0;
      c.slots = slots_chosen ? *n : SERVER_SLOTS;
    }
    else if (key == "kvu") unified = true;
    else if (key == "no_kvu") unified = false;
    else if (key == "mmproj" && value) c.projector = *value;
    else if (key == "no_mmproj_offload") c.projector_offload = false;
    else if (key == "mmproj_offload") c.projector_offload = true;
    else if (key == "draft" && value) c.draft = *value;
    else if (key == "ngld") c.draft_gpu_layers = n && *n >= 0 ? n : std::nullopt;
    else if (key == "type_k_draft" && value) c.draft_type_k = *value;
    else if (key == "type_v_draft" && value) c.draft_type_v = *value;
  }
  // Slots the server chooses itself share one cache; slots given share it
  // only when told to.
  c.kv_unified = unified.value_or(!slots_chosen);
  return c;
}

std::optional<std::int64_t> kv_type_bytes(const std::string& type, std::int64_t elements) {
  const KvType* t = kv_type(type);
  if (!t || elements < 0) return std::nullopt;
  return (elements + t->block - 1) / t->block * t->bytes;
}

FootprintInputs footprint_inputs(const std::string& model_path, const FlagList& flags, bool gpu) {
  return footprint_inputs(read_model(model_path), flags, gpu);
}

FootprintInputs footprint_inputs(ModelFile model, const FlagList& flags, bool gpu) {
  FootprintInputs in;
  in.model = std::move(model);
  in.flags = flags;
  in.gpu = gpu;
  const FootprintConfig c = footprint_config(flags);
  const auto read = [](const std::optional<std::string>& path) -> std::optional<ModelFile> {
    if (!path) return std::nullopt;
    try {
      return read_model(*path);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  in.draft = read(c.draft);
  in.projector = read(c.projector);
  return in;
}

std::int64_t compute_bytes(const ComputeShape& s) {
  const auto d = [](std::int64_t v) { return static_cast<double>(std::max<std::int64_t>(v, 0)); };
  const double k = d(s.cells), t = d(s.tokens), e = d(s.n_embd), h = d(s.n_head), f = d(s.n_ff);
  const double w = d(s.n_head_kv) * d(s.head_dim);
  // The feed-forward block holds three tensors of its width; a dense one no
  // wider than the embedding, or than twice it with an unquantized V cache,
  // puts one of them where the attention's tensors were.
  const bool reuses = !s.moe && (s.n_ff <= s.n_embd || (s.n_ff <= 2 * s.n_embd && !s.v_quantized));
  const double ff = (reuses ? 8 : 12) * f;
  // The last layer runs its feed-forward block on the output rows only.
  const double ff_tokens = s.layers > 1 ? t : d(s.outputs);
  const double logits = t * 20 * e + d(s.n_vocab) * d(s.outputs) * 4;
  if (s.flash_attn) {
    // The f16 mask (cells x tokens) and a cell index live for the whole graph.
    return to_bytes(k * (2 * t + 16) + std::max({ff_tokens * (ff + 20 * e + 40), t * (24 * e + 4 * w + 40), logits}));
  }
  // The f32 mask lives for the whole graph; the attention matrix is cells x
  // tokens x heads, f32.
  const double attention = k * t * 4 * h + t * (24 * e + 8 * w + 20);
  const double feed_forward = ff_tokens * (ff + 20 * e + 8 * w + 20);
  return to_bytes(k * t * 4 + std::max({attention, feed_forward, logits}));
}

DeviceBytes Footprint::sum() const {
  DeviceBytes s;
  for (const DeviceBytes* p : {&weights, &kv, &output, &compute, &projector, &draft}) s += *p;
  return s;
}

Footprint estimate_footprint(const FootprintInputs& in) {
  return estimate(in.model, footprint_config(in.flags), in.gpu, in.draft ? &*in.draft : nullptr,
                  in.projector ? &*in.projector : nullptr);
}

Footprint corrected_estimate(const FootprintInputs& in, const ServerAllocation& measured,
                             const FlagList& measured_flags) {
  const FootprintConfig now = footprint_config(in.flags);
  const FootprintConfig then = footprint_config(measured_flags);
  const ModelFile* draft = in.draft ? &*in.draft : nullptr;
  const ModelFile* projector = in.projector ? &*in.projector : nullptr;
  Footprint f = estimate(in.model, now, in.gpu, draft, projector);
  const Footprint before = estimate(in.model, then, in.gpu, draft, projector);
  const ModelBuffers& m = measured.model;

  if (const auto kv = measured_bytes(m.kv); kv && before.kv.total() > 0) {
    // Per cell and per byte of the cache types: the ratio of what was
    // measured to what was estimated for that boot carries over.
    const double ratio = static_cast<double>(kv->total()) / static_cast<double>(before.kv.total());
    f.kv.gpu = to_bytes(std::round(static_cast<double>(f.kv.gpu) * ratio));
    f.kv.cpu = to_bytes(std::round(static_cast<double>(f.kv.cpu) * ratio));
    f.corrected.push_back("kv");
  }
  if (const auto compute = measured_bytes(m.compute); compute && same_graph(now, then)) {
    f.compute.gpu = std::clamp<std::int64_t>(compute->gpu + f.compute.gpu - before.compute.gpu, 0, MAX_PART_BYTES);
    f.compute.cpu = std::clamp<std::int64_t>(compute->cpu + f.compute.cpu - before.compute.cpu, 0, MAX_PART_BYTES);
    f.corrected.push_back("compute");
  }
  if (const auto w = measured_bytes(m.weights); w && same_placement(now, then)) {
    f.weights = *w;
    f.corrected.push_back("weights");
  }
  if (const auto out = measured_bytes(m.output); out && now.slots == then.slots) {
    f.output = *out;
    f.corrected.push_back("output");
  }
  return f;
}

Json to_json(const Footprint& f) {
  Json j = Json::object();
  j["weights"] = bytes_json(f.weights);
  j["kv"] = bytes_json(f.kv);
  j["output"] = bytes_json(f.output);
  j["compute"] = bytes_json(f.compute);
  j["projector"] = bytes_json(f.projector);
  j["draft"] = bytes_json(f.draft);
  j["total"] = f.total();
  j["cells"] = f.cells;
  j["notes"] = f.notes;
  j["corrected"] = f.corrected;
  return j;
}

}  // namespace kelmarin
