#include "ladder.h"

#include <algorithm>
#include <memory>

#include "plan.h"
#include "user_flags.h"
#include "util/text.h"

namespace kelmarin {

std::string_view axis_name(LadderAxis axis) {
  switch (axis) {
    case LadderAxis::KvQuant:
      return "kv-quant";
    case LadderAxis::Context:
      return "context";
    case LadderAxis::MoeOffload:
      return "moe-offload";
    case LadderAxis::GpuLayers:
      return "gpu-layers";
  }
  return "";
}

namespace {

std::string lossiness_text(const std::string& token) {
  const auto it = LOSSINESS.find(token);
  return it == LOSSINESS.end() ? std::string() : it->second;
}

}  // namespace

namespace {
constexpr std::int64_t kMinContext = 2048;
constexpr std::int64_t kAllLayers = 99;
constexpr std::int64_t kLayersWhenUnknown = 32;
constexpr std::int64_t kLayerStep = 4;
constexpr std::int64_t kExpertStep = 4;
}  // namespace

std::optional<FlagList> KVQuantAxis::degrade(const FlagList& flags) const {
  if (!has_flag(flags, "-ctk")) {
    FlagList out = has_flag(flags, "-fa") || !adds_flash_attn_ ? flags : with_flag(flags, "-fa", "on");
    out = with_flag(out, "-ctk", "q8_0");
    return with_flag(out, "-ctv", "q8_0");
  }
  if (flag_value(flags, "-ctk", "") == "q8_0") return with_flag(with_flag(flags, "-ctk", "q4_0"), "-ctv", "q4_0");
  return std::nullopt;
}

std::string KVQuantAxis::describe(const FlagList& old_flags, const FlagList&) const {
  return has_flag(old_flags, "-ctk") ? "KV q8_0 -> q4_0 (keep context)"
                                : "KV f16 -> q8_0 + flash-attn (keep context)";
}

std::string KVQuantAxis::lossiness(const FlagList& flags) const {
  if (!has_flag(flags, "-ctk")) return "";
  return lossiness_text(flag_value(flags, "-ctk", ""));
}

std::optional<FlagList> ContextAxis::degrade(const FlagList& flags) const {
  const std::int64_t c = flag_int(flags, "-c", DEFAULT_CTX);
  if (c <= kMinContext) return std::nullopt;
  return with_flag(flags, "-c", std::max(kMinContext, c / 2));
}

std::string ContextAxis::describe(const FlagList& old_flags, const FlagList& new_flags) const {
  return "ctx " + std::to_string(flag_int(old_flags, "-c", DEFAULT_CTX)) + " -> " +
         std::to_string(flag_int(new_flags, "-c", DEFAULT_CTX));
}

std::string ContextAxis::lossiness(const FlagList&) const {
  return "";
}

std::optional<FlagList> MoEOffloadAxis::degrade(const FlagList& flags) const {
  if (!has_flag(flags, "-ncmoe") || !meta_.is_moe) return std::nullopt;
  const std::int64_t k = flag_int(flags, "-ncmoe", 0);
  const std::int64_t m = std::min(meta_.n_layers, k + kExpertStep);
  if (m <= k) return std::nullopt;
  return with_flag(flags, "-ncmoe", m);
}

std::string MoEOffloadAxis::describe(const FlagList&, const FlagList& new_flags) const {
  return "-ncmoe -> " + std::to_string(flag_int(new_flags, "-ncmoe", 0));
}

std::string MoEOffloadAxis::lossiness(const FlagList& flags) const {
  return has_flag(flags, "-ncmoe") ? lossiness_text("-ncmoe") : "";
}

std::optional<FlagList> NglAxis::degrade(const FlagList& flags) const {
  const std::int64_t g = flag_int(flags, "-ngl", kAllLayers);
  if (g <= 1) return std::nullopt;
  std::int64_t next = 0;
  if (g >= kAllLayers) {
    // "All layers" of a model deeper than 99 layers would otherwise step to a
    // count of 99 or more again and repeat the same list; capping at the
    // written count keeps every step a real step down.
    const std::int64_t layers = meta_.n_layers > 0 ? meta_.n_layers : kLayersWhenUnknown;
    next = std::min(g, layers) - kLayerStep;
  } else {
    next = static_cast<std::int64_t>(static_cast<double>(g) * 0.75);
  }
  return with_flag(flags, "-ngl", std::max<std::int64_t>(1, next));
}

std::string NglAxis::describe(const FlagList&, const FlagList& new_flags) const {
  return "-ngl -> " + std::to_string(flag_int(new_flags, "-ngl", kAllLayers));
}

std::string NglAxis::lossiness(const FlagList&) const {
  return "";
}

std::vector<AxisPtr<FlagList>> default_axes(const ModelMeta& meta) {
  return {std::make_shared<KVQuantAxis>(), std::make_shared<ContextAxis>(),
          std::make_shared<MoEOffloadAxis>(meta), std::make_shared<NglAxis>(meta)};
}

std::vector<AxisPtr<FlagList>> default_axes(const ModelMeta& meta, const Pins& pins) {
  std::vector<AxisPtr<FlagList>> axes;
  const auto all = default_axes(meta);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const LadderAxis axis = LADDER_AXES[i];
    if (pins.axes.count(axis)) continue;
    // The user's own -fa stays as given: the KV step then only changes types.
    if (axis == LadderAxis::KvQuant && pins.settings.count("flash-attn")) {
      axes.push_back(std::make_shared<KVQuantAxis>(false));
    } else {
      axes.push_back(all[i]);
    }
  }
  return axes;
}

std::vector<std::string> skipped_axes(const Pins& pins) {
  std::vector<std::string> out;
  for (const LadderAxis axis : LADDER_AXES) {
    if (!pins.axes.count(axis)) continue;
    const std::string name(axis_name(axis));
    std::vector<std::string> given;
    for (const auto& [setting, tokens] : pins.given) {
      const bool pins_it = setting == name || (axis == LadderAxis::MoeOffload && setting == "tensor-override") ||
                           (axis == LadderAxis::KvQuant && setting == "flash-attn");
      if (pins_it) given.push_back(tokens);
    }
    out.push_back("skips " + name + ": " + join(given, " ") + (given.size() > 1 ? " are" : " is") + " yours");
  }
  return out;
}

bool every_axis_pinned(const Pins& pins, const ModelMeta& meta, const FlagList& planned) {
  for (const LadderAxis axis : {LadderAxis::KvQuant, LadderAxis::Context, LadderAxis::GpuLayers}) {
    if (!pins.axes.count(axis)) return false;
  }
  const bool expert_axis_acts = meta.is_moe && has_flag(planned, "-ncmoe");
  return !expert_axis_acts || pins.axes.count(LadderAxis::MoeOffload) > 0;
}

std::pair<std::optional<FlagList>, std::string> backoff(const FlagList& flags, const ModelMeta& meta,
                                                        const UserFlags& user) {
  const auto axes = default_axes(meta, user.pins());
  auto [next, axis] = next_degraded(axes, flags);
  if (!next) return {std::nullopt, "floor reached"};
  std::string text = axis->describe(flags, *next);
  return {std::move(next), std::move(text)};
}

std::pair<std::optional<FlagList>, std::string> backoff(const FlagList& flags, const ModelMeta& meta) {
  const auto axes = default_axes(meta);
  auto [next, axis] = next_degraded(axes, flags);
  if (!next) return {std::nullopt, "floor reached"};
  std::string text = axis->describe(flags, *next);
  return {std::move(next), std::move(text)};
}

}  // namespace kelmarin
