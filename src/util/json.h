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

#include <string>
#include <string_view>

namespace kelmarin {

using Json = nlohmann::ordered_json;

// Writes `value` as JSON text. indent < 0 gives the compact one-line form with
// ", " and ": "; indent >= 0 puts each member on its own line, indented by that
// many spaces per level. Strings that are not valid UTF-8 have each bad sequence
// written as \ufffd. Never throws for values built in memory.
std::string dump_json(const Json& value, int indent = -1);

// Parses JSON text. Throws std::runtime_error with the parser's message when the
// text is not JSON.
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
