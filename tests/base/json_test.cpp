/*
 * Pins down the Json type's reading, writing and lookup through exact texts and limits. Most tests
 * parse a text and compare the value or what it dumps to; others build a value directly. Bad
 * characters are mended while bad structure throws JsonError, and lookups of the wrong kind give a
 * fallback instead of failing.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane {
namespace {

TEST(Json, WritesBackWhatItRead) {
  const std::string text =
      R"({"z": 0.7, "a": 100.0, "n": -3, "big": 1e+22, "s": "é\n\"\u0001", "l": [true, null, {}]})";
  EXPECT_EQ(Json::parse(text).dump(), text);
}

TEST(Json, HasTheFormsThatFilesAndHashesDependOn) {
  const Json value = Json::parse(R"({"b": ["😀"], "a": {}})");
  EXPECT_EQ(value.dump({.compact = true, .sorted = true, .ascii = true}), R"({"a":{},"b":["\ud83d\ude00"]})");
  EXPECT_EQ(value.pretty(), "{\n  \"b\": [\n    \"😀\"\n  ],\n  \"a\": {}\n}");
  EXPECT_EQ(Json::parse(R"([null, true, "it's", {"a": 1.5}])").literal(), R"([None, True, "it's", {'a': 1.5}])");
}

TEST(Json, EscapesACharacterWhereverItFallsInALongText) {
  const std::pair<std::string, std::string> cases[] = {{"\"", "\\\""},      {"\\", "\\\\"},      {"\n", "\\n"},
                                                       {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"},
                                                       {"é", "é"},          {"\xFF", "�"}};
  for (const auto& [character, written] : cases) {
    // The 20 positions run from before the first of 19 plain letters to after the last, so an
    // escape is tried at every offset.
    for (size_t at = 0; at < 20; ++at) {
      const std::string plain = repeat("a", 19);
      const std::string text = plain.substr(0, at) + character + plain.substr(at);
      EXPECT_EQ(Json(text).dump(), '"' + plain.substr(0, at) + written + plain.substr(at) + '"') << at;
    }
  }
  std::string out = "[";
  // dump_to appends: the bracket already in the string must survive.
  Json::array({"x", 1}).dump_to(out, {.compact = true});
  EXPECT_EQ(out, R"([["x",1])");
}

TEST(Json, CountsTheCharactersOfWhatItWouldWriteInEachForm) {
  const Json value = Json::parse(R"({"s": "é\n\"\u0001😀", "l": [true, null, 1.5, -3, {}, []], "o": {"k": "v"}})");
  const Json values[] = {value, Json("a\xFFz\xC3"), Json(), Json(std::nan("")), Json(repeat("aé\t", 40))};
  const JsonStyle styles[] = {{}, {.compact = true}, {.indent = 2}, {.compact = true, .sorted = true, .ascii = true}};
  for (const Json& each : values) {
    for (const JsonStyle& style : styles)
      EXPECT_EQ(each.dump_chars(style), char_count(each.dump(style))) << each.dump();
  }
}

TEST(Json, MendsBadCharactersAndRefusesBadStructure) {
  EXPECT_EQ(Json::parse("[\"a\xFFz\", \"\\ud800!\", \"\\ud83d\\ude00\", \"\\\\ud800\"]"),
            Json::array({"a�z", "�!", "😀", "\\ud800"}));
  EXPECT_EQ(Json("a\xFFz").dump(), "\"a�z\"");
  // Extreme nesting must end in an exception, not a stack overflow. The explicit length 3 keeps
  // the zero byte inside the text, where it must not pass for the end.
  for (const std::string& text : {repeat("[", 200'000) + repeat("]", 200'000), std::string("{\"a\": 1,}"),
                                  std::string("1\0x", 3), std::string()}) {
    EXPECT_THROW(Json::parse(text), JsonError);
  }
}

TEST(Json, ReadsNumbersEscapesAndCharactersAtTheirLimits) {
  // One past INT64_MAX turns into a double instead of wrapping. The bytes ED A0 80 encode a lone
  // surrogate, which is not valid UTF-8, and give three replacement characters, one for each byte.
  const std::pair<std::string, Json> cases[] = {
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9223372036854775808.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1E+2", 100.0},
      {"-1.5e-3", -0.0015},
      {" \t\r\n[1 ,2 ] ", Json::array({1, 2})},
      {R"("\u00e9\/\b\"\\")", "é/\b\"\\"},
      {R"("\ud83d\ude00 \u20AC")", "😀 €"},
      {"\"\xF0\x9F\x98\x80\xE2\x82\xAC\"", "😀€"},
      {"\"\xED\xA0\x80\"", "���"},
      {"\xEF\xBB\xBF{}", Json::object()},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(Json::parse(text), value) << text;
    // Compared separately, so that 100.0 read as an integer would fail even if the two compare
    // equal.
    EXPECT_EQ(Json::parse(text).is_float(), value.is_float()) << text;
  }
  for (const std::string text : {"01", "1.", "-", "+1", "1e400", "[1,]", "\"a\tb\"", "\"\\x\"", "tru", "[1 2]"}) {
    EXPECT_THROW(Json::parse(text), JsonError) << text;
  }
  EXPECT_THROW(Json::parse(repeat("[", 257) + repeat("]", 257)), JsonError);
}

TEST(Json, WhatWasReadCanBeStoredInsideARecordAndReadAgain) {
  const Json deepest = Json::parse(repeat("[", 256) + repeat("]", 256));
  // The object and the array add two levels to the 256 of the deepest value, more than the 257
  // refused above. The check covers only its neighbour, which must still be readable.
  const Json record = Json::object({{"history", Json::array({deepest, "kept"})}});
  EXPECT_EQ(Json::parse(record.dump())["history"][1], "kept");
}

TEST(Json, ARepeatedKeyKeepsItsFirstPlaceAndLastValue) {
  EXPECT_EQ(Json::parse(R"({"a": 1, "b": 2, "a": 3, "c": 4})").compact(), R"({"a":3,"b":2,"c":4})");
}

TEST(Json, ReadingTheWrongThingGivesTheFallback) {
  Json value = Json::object({{"n", "7"}, {"huge", 1e300}});
  EXPECT_TRUE(value["missing"][3]["deeper"].is_null());
  EXPECT_EQ(value["n"].as_int(-1), -1);
  EXPECT_EQ(value["n"].to_int(), 7);
  // 1e300 is far beyond 64 bits, where a plain cast would be undefined; the result must at least
  // keep its sign.
  EXPECT_GT(value["huge"].as_int(), 0);
  // Still two entries: looking up a missing key must not insert it.
  EXPECT_EQ(value.size(), 2U);
}

TEST(Json, OnlyAValueThatHoldsNothingIsEmpty) {
  for (const char* text : {"null", "\"\"", "[]", "{}"}) EXPECT_TRUE(Json::parse(text).empty()) << text;
  for (const char* text : {"\"a\"", "0", "7", "0.0", "false", "true", "[null]", "{\"a\": null}"}) {
    EXPECT_FALSE(Json::parse(text).empty()) << text;
  }
  // Truthiness differs from emptiness: 0 and false are not empty yet count as false, while [0] is
  // true whatever it holds.
  for (const char* text : {"null", "\"\"", "0", "0.0", "false", "[]", "{}"})
    EXPECT_FALSE(Json::parse(text).truthy()) << text;
  for (const char* text : {"\"a\"", "-1", "true", "[0]"}) EXPECT_TRUE(Json::parse(text).truthy()) << text;
}

}  // namespace
}  // namespace qorvane
