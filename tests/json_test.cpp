#include "util/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelmarin {
namespace {

TEST(FormatReal, ShortestRoundTripWithPythonExponents) {
  const std::pair<double, const char*> cases[] = {
      {24.0, "24.0"},
      {0.1, "0.1"},
      {4.92, "4.92"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {123.456, "123.456"},
      {1e22, "1e+22"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_real(value), text) << text;
}

TEST(RoundTo, RoundsTheStoredBinaryValue) {
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // stored below 2.675
  EXPECT_EQ(round_to(4.426, 1), 4.4);
  EXPECT_EQ(round_to(4.92, 2), 4.92);
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // exact tie goes to even
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(51.0 / 1024, 1), 0.0);
  EXPECT_EQ(round_to(52.0 / 1024, 1), 0.1);
  EXPECT_EQ(format_real(round_to(0.7 * 16, 1)), "11.2");
}

TEST(DumpJson, CompactSeparatorsOrderAndEscapes) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({"x", 2.0, nullptr, true});
  v["s"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\"\n";
  EXPECT_EQ(dump_json(v),
            "{\"b\": 1, \"a\": [\"x\", 2.0, null, true], "
            "\"s\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\"\\n\"}");
}

TEST(DumpJson, IndentedAndEmptyContainers) {
  Json v = Json::object();
  v["list"] = Json::array({1, 2});
  v["empty"] = Json::array();
  v["obj"] = Json::object();
  EXPECT_EQ(dump_json(v, 2),
            "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": [],\n  \"obj\": {}\n}");
}

TEST(DumpJson, LargeIntegersAndInvalidUtf8) {
  Json v = Json::array({std::numeric_limits<std::uint64_t>::max(), std::int64_t{-5}, 1e-05});
  EXPECT_EQ(dump_json(v), "[18446744073709551615, -5, 1e-05]");
  EXPECT_EQ(dump_json(Json("a\xff" "b")), "\"a\\ufffdb\"");
}


TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  const auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // At the limit it parses, and writes back as it came.
  const std::string deepest = nested(JSON_MAX_DEPTH, "[", "]");
  EXPECT_EQ(dump_json(parse_json(deepest)), deepest);
  EXPECT_NO_THROW(parse_json(nested(JSON_MAX_DEPTH - 1, "{\"a\": ", "}")));
  // One level more, of either kind or mixed, and a body nested 50,000 deep.
  for (const std::string& text : {nested(JSON_MAX_DEPTH + 1, "[", "]"),
                                  "[" + nested(JSON_MAX_DEPTH, "{\"a\": ", "}") + "]",
                                  nested(50000, "[", "]")}) {
    SCOPED_TRACE(text.substr(0, 20));
    try {
      parse_json(text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonTooDeep& e) {
      EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
    }
  }
}

}  // namespace
}  // namespace kelmarin
