// What the name of a GGUF file says: whether it is one part of a model split
// over several files ("-00001-of-00003.gguf"), whether it is a multimodal
// projector ("mmproj*.gguf"), which quantisation it is named for, and the
// name of a quantisation's numeric file type ("general.file_type").
// Pure functions of text; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmarin {

// One part of a split model: "{prefix}-{index}-of-{count}.gguf", both numbers
// five digits, 1 <= index <= count.
struct SplitName {
  std::string prefix;  // the name before "-00001-of-...", as written
  int index = 0;
  int count = 0;
};

// The split parts of a file name (the last path component), or nothing when
// it is not a part; letter case of ".gguf" is ignored.
std::optional<SplitName> split_name(std::string_view file_name);

// The files of one split model as they were found, by part number.
template <class File>
struct SplitParts {
  int count = 0;              // the parts its names say there are
  std::map<int, File> found;  // by part number

  // Appends the parts in order to `parts`, and the numbers of those not
  // found to `missing`.
  void order(std::vector<File>& parts, std::vector<int>& missing) const {
    for (int i = 1; i <= count; ++i) {
      const auto it = found.find(i);
      if (it == found.end())
        missing.push_back(i);
      else
        parts.push_back(it->second);
    }
  }
};

// The file name of part `index` of the split model `split` (with `ext`, as
// written in the first part's name: ".gguf" or ".GGUF").
std::string split_part_name(const SplitName& split, int index, std::string_view ext = ".gguf");

// True for a GGUF file name: ends in ".gguf" in any letter case.
bool is_gguf_name(std::string_view file_name);

// True for a multimodal projector's file name: begins with "mmproj" (any
// letter case) and is a GGUF file name.
bool is_projector_name(std::string_view file_name);

// Whether `path` names the quantisation `quant` (Q4_K_M, iq4_xs, F16, ...):
// case-insensitive, as a whole word: the character before it is not a letter
// or digit, and the one after it is neither that nor "_". So "Q4_K" does not
// match "model-Q4_K_M.gguf", and "Q4_XS" does not match "IQ4_XS".
bool names_quant(std::string_view path, std::string_view quant);

// The quantisation that a file name states, upper case, the first one found
// of the names llama.cpp writes (Q4_K_M, IQ3_XXS, F16, BF16, ...); nothing
// when it names none.
std::optional<std::string> quant_in_name(std::string_view file_name);

// The name of a "general.file_type" code (15 -> "Q4_K_M", 1 -> "F16"), or
// nothing for a code this table does not know.
std::optional<std::string> file_type_name(std::int64_t code);

// The stem of a model's file name as the catalogue names it: the name without
// ".gguf" and without a split part's "-00001-of-00003".
std::string model_stem(std::string_view file_name);

}  // namespace kelmarin
