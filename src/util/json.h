// JSON text and number formatting shared by every output of the program.
//
// All JSON the program writes, and every real number it prints, goes through
// this module so that one set of rules holds everywhere:
//   - separators ", " and ": " (or, with an indent, newlines and ": "),
//   - object keys in insertion order (use ordered_json),
//   - every non-ASCII character as a \uXXXX escape, surrogate pairs beyond the BMP,
//   - reals in the shortest form that reads back to the same double, a whole
//     value keeping ".0", exponents written as 1e-05 / 1e+16.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelmarin {

using Json = nlohmann::ordered_json;

// Writes `value` as JSON text. indent < 0 gives the compact one-line form with
// ", " and ": "; indent >= 0 puts each member on its own line, indented by that
// many spaces per level. Strings that are not valid UTF-8 have each bad sequence
// written as \ufffd. Never throws for values built in memory.
std::string dump_json(const Json& value, int indent = -1);

// Arrays and objects nested deeper than this are refused when parsing, so no
// text from outside can make a value that its readers and writers (which walk
// it recursively) would need a deep stack for.
inline constexpr int JSON_MAX_DEPTH = 64;

// The failure of parse_json for text nested deeper than JSON_MAX_DEPTH.
class JsonTooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON text. Throws std::runtime_error with the parser's message when the
// text is not JSON, or "JSON nested deeper than 64 levels" when it nests
// arrays and objects deeper than JSON_MAX_DEPTH.
Json parse_json(std::string_view text);

// The shortest decimal text that reads back to `value`: "24.0", "0.1", "1e-05",
// "1e+16", "1000000000000000.0", "nan", "inf", "-inf".
std::string format_real(double value);

// `value` correctly rounded to `decimals` places, ties of the stored binary value
// to even (2.675 -> 2.67, because the stored double lies below 2.675).
double round_to(double value, int decimals);

// Appends `s` to `out` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kelmarin
