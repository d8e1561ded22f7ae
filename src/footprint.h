// What one llama-server configuration takes in memory, estimated from the
// model's tensor table and the flags, part by part and per device, and
// corrected from what a boot of the same model on this machine really took.
//
// This is a figure of its own beside the plan: the planner's arithmetic and
// its report do not use it.
//
// Parts (bytes; "gpu" is device memory, "cpu" host memory):
//   weights  every tensor's bytes from the tensor table, on the device
//            llama.cpp gives it: layers below the first GPU layer (-ngl
//            counts from the last layer, the output counting as one more) on
//            the CPU, the token embedding always on the CPU, the output
//            tensors with the last layer; the expert tensors of the first N
//            layers with -ncmoe N (all with -cmoe) and tensors matched by an
//            -ot pattern whose buffer is "CPU" on the CPU.
//   kv       per layer, cells x (K row + V row) at the cache type's real size
//            (f32 4, f16 2, bf16 2 bytes per element; per block of 32:
//            q8_0 34, q4_0 18, q4_1 20, q5_0 22, q5_1 24, iq4_nl 18 bytes),
//            cells = the context rounded up to 256 (per slot with
//            --no-kv-unified); on the device of its layer unless -nkvo. A
//            quantized cache adds its rotation matrices (f32, n x n per layer
//            and quantized K or V: n = 64 doubled while it divides half the
//            head size for K, 64 for V).
//   output   the logits of every slot: vocabulary x slots x 4 bytes, host.
//   compute  the compute graph's buffer; see COMPUTE FORMULA below.
//   projector  the projector's weights (--mmproj; on the CPU with
//            --no-mmproj-offload) and a compute allowance.
//   draft    the draft model (--model-draft): its weights (-ngld), its KV
//            cache at the same context (-ctkd/-ctvd), output and compute,
//            estimated as a model of its own.
//
// COMPUTE FORMULA (bytes). llama.cpp sizes the compute buffer for its worst
// graph: a micro-batch of T tokens against all K cells, outputting O rows.
//   K  KV cells per stream (the context rounded up to 256; per slot when
//      the slots do not share one cache)
//   T  tokens: the smallest of -ub, -b and the context
//   O  output rows: the smaller of T and the slots
//   E  embedding, H heads, W = KV heads x head size, V vocabulary
//   F  feed-forward width (for a MoE model, expert width x experts used);
//      F' = 8F for a dense model with F <= E, or F <= 2E and an unquantized
//      V cache (one of its three F-wide tensors reuses what the attention
//      freed), else 12F
//   Tf T, or O for a one-layer model (the last layer feeds forward only the
//      output rows)
// Flash attention on (and "auto", which every backend resolves to on):
//   K(2T + 16) + max(Tf(F' + 20E + 40), T(24E + 4W + 40), 20TE + 4VO)
// Flash attention off:
//   4KT + max(4KTH + T(24E + 8W + 20), Tf(F' + 20E + 8W + 20), 20TE + 4VO)
// The first term is the attention mask (and, with flash attention, a cell
// index), which lives through the whole graph; the maximum is the largest
// moment: the attention matrix (f32, cells x tokens x heads) without flash
// attention, else the feed-forward block.
//
// The fit (bench/compute_sweep.py, bench/footprint.sh): llama-server
// eaced9a on the CPU backend, 4 slots. Over the rig's models (tiny, tiny-moe,
// mid/mid64k) at contexts 512 to 65536, -ub 128/512/1024, flash attention on
// and off, f16/q8_0/q4_0 caches (134 boots of the sweep, 42 of the bench),
// every compute buffer is matched within 0.05 MiB, the log's own rounding.
// Away from the rig's sizes (models of embedding 512 to 4096, F/E from 1 to
// 8, vocabulary up to 128000, made with the rig's generator; 150 boots) the
// formula is exact for F > 2E (the common dense families, Llama, Mistral,
// Qwen, Phi and Gemma have F/E from 2.7 to 8) and otherwise over by at most
// 22 % or 8 MiB (8 MiB at embedding 4096, T = 512, F = E; 1 MiB at T = 128):
// ggml's allocator reuses freed space there in ways a closed formula does
// not follow, and the formula errs on the side of more. A one-layer model is
// over by 4 %. No boot was under its estimate.
//
// Not modelled, so estimated as a plain model: sliding-window layers (they
// keep a cache of the window, not of the context), shared or absent KV
// layers, latent-attention (MLA) caches and recurrent state; for those
// models the allocation measured at the same configuration is the figure
// to trust.
//
// Not counted: the CPU backend's matrix work buffer (allocated apart from
// the compute buffer and not logged), the prompt cache llama-server fills in
// host memory while it serves (up to --cache-ram, 8192 MiB by default), and a
// GPU's own compute graph differs from the CPU's: on a GPU the formula is a
// starting point and corrected_estimate, from a boot on that machine, is the
// figure to trust.
//
// Threads: pure functions over their arguments, except footprint_inputs,
// which reads model files. Safe on any thread.
#pragma once

#include "alloc_log.h"
#include "gguf.h"
#include "plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmarin {

// Bytes in device memory and in host memory.
struct DeviceBytes {
  std::int64_t gpu = 0;
  std::int64_t cpu = 0;

  std::int64_t total() const { return gpu + cpu; }
  DeviceBytes& operator+=(const DeviceBytes& o) {
    gpu += o.gpu;
    cpu += o.cpu;
    return *this;
  }
  bool operator==(const DeviceBytes&) const = default;
};

// llama-server's defaults where the flags say nothing.
inline constexpr std::int64_t SERVER_BATCH = 2048;
inline constexpr std::int64_t SERVER_UBATCH = 512;
inline constexpr std::int64_t SERVER_SLOTS = 4;  // its "auto", with one unified KV cache
// The KV cache holds a multiple of this many cells.
inline constexpr std::int64_t KV_CELL_ROUNDING = 256;
// No part of an estimate exceeds this on either side (256 PiB): larger
// figures, which only a corrupt file or absurd flags give, are clamped, so
// sums of the parts cannot overflow.
inline constexpr std::int64_t MAX_PART_BYTES = std::int64_t{1} << 58;

// The settings of a configuration that decide its footprint, as llama-server
// reads them from its command line (every spelling of each option).
struct FootprintConfig {
  std::int64_t ctx = 0;  // -c; 0 means the training context
  std::int64_t batch = SERVER_BATCH;
  std::int64_t ubatch = SERVER_UBATCH;
  std::string type_k = "f16";
  std::string type_v = "f16";
  std::string flash_attn = "auto";          // "on", "off" or "auto"
  std::optional<std::int64_t> gpu_layers;   // -ngl; absent for "auto", "all" or not given: every layer
  std::int64_t cpu_moe_layers = 0;          // -ncmoe
  bool cpu_moe_all = false;                 // -cmoe
  std::vector<std::pair<std::string, std::string>> overrides;  // -ot: (pattern, buffer type)
  bool kv_offload = true;                   // -nkvo turns it off
  std::int64_t slots = SERVER_SLOTS;        // -np
  bool kv_unified = true;                   // with -np, off unless -kvu
  std::optional<std::string> projector;     // --mmproj
  bool projector_offload = true;
  std::optional<std::string> draft;         // --model-draft
  std::optional<std::int64_t> draft_gpu_layers;
  std::string draft_type_k = "f16";
  std::string draft_type_v = "f16";

  bool operator==(const FootprintConfig&) const = default;
};

// The settings `flags` give, llama-server's defaults for the rest. An option
// given twice counts by its last value, as the server reads it. Values that
// are not numbers where numbers belong leave the default.
FootprintConfig footprint_config(const FlagList& flags);

// Bytes of `elements` values of a KV cache type ("f16", "q8_0", ...), or
// nothing for a type llama.cpp does not offer for its cache.
std::optional<std::int64_t> kv_type_bytes(const std::string& type, std::int64_t elements);

// What the estimate needs: the model with its tensor table, the flags, and
// the files the flags add.
struct FootprintInputs {
  ModelFile model;
  FlagList flags;                      // planned flags, then the user's
  bool gpu = true;                     // whether the server offloads to a GPU at all
  std::optional<ModelFile> draft;      // read from the file the flags name
  std::optional<ModelFile> projector;  // likewise
};

// Reads the model and the draft and projector files that `flags` name.
// Throws what read_model throws for the model; a draft or projector file that
// cannot be read is left out (the estimate then notes it).
FootprintInputs footprint_inputs(const std::string& model_path, const FlagList& flags, bool gpu);
// The same for a model already read: only the draft and projector are read.
FootprintInputs footprint_inputs(ModelFile model, const FlagList& flags, bool gpu);

// The sizes the compute formula takes.
struct ComputeShape {
  std::int64_t cells = 0;    // KV cells
  std::int64_t tokens = 0;   // micro-batch: the smaller of -ub and the context
  std::int64_t outputs = 0;  // logits rows in the graph
  std::int64_t slots = 1;
  std::int64_t n_embd = 0;
  std::int64_t n_head = 0;
  std::int64_t n_head_kv = 0;
  std::int64_t head_dim = 0;
  std::int64_t n_ff = 0;     // feed-forward width (of the experts used, for a MoE model)
  std::int64_t n_vocab = 0;
  std::int64_t layers = 2;
  bool moe = false;
  bool v_quantized = false;  // the V cache's type is a block type (q8_0, q4_0, ...)
  bool flash_attn = false;
};

// The compute buffer of the CPU backend for `shape`, in bytes (COMPUTE FORMULA).
std::int64_t compute_bytes(const ComputeShape& shape);

struct Footprint {
  DeviceBytes weights;
  DeviceBytes kv;
  DeviceBytes output;
  DeviceBytes compute;
  DeviceBytes projector;
  DeviceBytes draft;
  std::int64_t cells = 0;  // KV cells of the main model
  // What the figures rest on and what they leave out.
  std::vector<std::string> notes;
  // Which parts a measured boot corrected ("kv", "compute", "weights", "output").
  std::vector<std::string> corrected;

  DeviceBytes sum() const;
  std::int64_t total() const { return sum().total(); }
};

// The estimate for a configuration. Never throws.
Footprint estimate_footprint(const FootprintInputs& in);

// The estimate corrected by an earlier boot of the same model on this
// machine: `measured` is what that boot allocated, `measured_flags` the flags
// it ran with. KV per cell (scaled by the bytes of the cache types) carries
// over to any other configuration; the compute buffer (its measured size plus
// the estimate's change between the two configurations) to another context
// or cache type with the same batch, micro-batch, slots and flash attention;
// the weights where the layers, -ncmoe, -cmoe and -ot are the same; the
// output where the slots are. A part the measurement does not state, or that
// does not carry over, stays estimated. Never throws.
Footprint corrected_estimate(const FootprintInputs& in, const ServerAllocation& measured,
                             const FlagList& measured_flags);

// The parts as JSON (bytes; keys weights, kv, output, compute, projector,
// draft, each {"gpu": ..., "cpu": ...}, then total, cells, notes, corrected).
Json to_json(const Footprint& f);

}  // namespace kelmarin
