// The degradation ladder of a llama-server configuration: the four axes that
// each give up one kind of capability for memory, the ladder they make for a
// model (less the axes the user's own flags pin), and a single step down it.
//
// Errors: the axes throw std::invalid_argument for a value in the flag list
// that is not a decimal integer or an option without a value (flag_int).
// Threads: pure and stateless, safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core.h"
#include "flag_list.h"
#include "gguf.h"

namespace kelmarin {

struct Pins;
class UserFlags;

// The axes of the ladder, in ladder order: least capability given up first.
enum class LadderAxis { KvQuant, Context, MoeOffload, GpuLayers };
inline constexpr std::array<LadderAxis, 4> LADDER_AXES = {LadderAxis::KvQuant, LadderAxis::Context,
                                                         LadderAxis::MoeOffload, LadderAxis::GpuLayers};

// An axis's name as trails, reports and the engine say it: "kv-quant",
// "context", "moe-offload", "gpu-layers".
std::string_view axis_name(LadderAxis axis);

// KV-cache precision f16 -> q8_0 (with flash attention) -> q4_0; keeps the context.
// With the user's own flash-attention setting it leaves -fa to the user.
class KVQuantAxis final : public Axis<FlagList> {
 public:
  explicit KVQuantAxis(bool adds_flash_attn = true) : adds_flash_attn_(adds_flash_attn) {}
  std::string name() const override { return std::string(axis_name(LadderAxis::KvQuant)); }
  std::optional<FlagList> degrade(const FlagList& flags) const override;
  std::string describe(const FlagList& old_flags, const FlagList& new_flags) const override;
  std::string lossiness(const FlagList& flags) const override;

 private:
  bool adds_flash_attn_;
};

// Context length halved, down to 2048.
class ContextAxis final : public Axis<FlagList> {
 public:
  std::string name() const override { return std::string(axis_name(LadderAxis::Context)); }
  std::optional<FlagList> degrade(const FlagList& flags) const override;
  std::string describe(const FlagList& old_flags, const FlagList& new_flags) const override;
  std::string lossiness(const FlagList& flags) const override;
};

// Four more MoE expert layers kept on the CPU per step, up to the model's layer
// count; acts only on a MoE model whose list already has -ncmoe.
class MoEOffloadAxis final : public Axis<FlagList> {
 public:
  explicit MoEOffloadAxis(ModelMeta meta) : meta_(std::move(meta)) {}
  std::string name() const override { return std::string(axis_name(LadderAxis::MoeOffload)); }
  std::optional<FlagList> degrade(const FlagList& flags) const override;
  std::string describe(const FlagList& old_flags, const FlagList& new_flags) const override;
  std::string lossiness(const FlagList& flags) const override;

 private:
  const ModelMeta meta_;
};

// Fewer layers on the GPU. A count of 99 or more means "all": its first step
// goes to the model's layer count (0 counts as 32), capped at that count, minus
// 4, so the count always goes down, also for models of more than 99 layers.
// Then three quarters per step, down to 1.
class NglAxis final : public Axis<FlagList> {
 public:
  explicit NglAxis(ModelMeta meta) : meta_(std::move(meta)) {}
  std::string name() const override { return std::string(axis_name(LadderAxis::GpuLayers)); }
  std::optional<FlagList> degrade(const FlagList& flags) const override;
  std::string describe(const FlagList& old_flags, const FlagList& new_flags) const override;
  std::string lossiness(const FlagList& flags) const override;

 private:
  const ModelMeta meta_;
};

// The ladder for a model, least capability given up first: KV precision,

// The ladder for a model, least capability given up first: KV precision,
// context, MoE expert offload, GPU layers.
std::vector<AxisPtr<FlagList>> default_axes(const ModelMeta& meta);

// The ladder without the axes the user's flags pin (Pins::axes).
std::vector<AxisPtr<FlagList>> default_axes(const ModelMeta& meta, const Pins& pins);

// What the ladder skips for the user's flags, one text per pinned axis in
// ladder order ("skips gpu-layers: -ngl 20 is yours"); empty without pins.
std::vector<std::string> skipped_axes(const Pins& pins);

// Whether the user's flags pin every axis that could act on this model's
// planned flags (the expert-offload axis acts only on a MoE plan with -ncmoe).
bool every_axis_pinned(const Pins& pins, const ModelMeta& meta, const FlagList& planned);

// One step down the ladder: (the next flag list, the text of the change), or
// (nothing, "floor reached").
std::pair<std::optional<FlagList>, std::string> backoff(const FlagList& flags, const ModelMeta& meta);
// The same over the ladder that the user's flags leave.
std::pair<std::optional<FlagList>, std::string> backoff(const FlagList& flags, const ModelMeta& meta,
                                                        const UserFlags& user);

}  // namespace kelmarin
