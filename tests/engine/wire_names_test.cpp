/*
 * Checks the renaming of dotted names to their underscore form in two ways: hand-picked texts with
 * known results, then random texts compared with a regex-driven replacement. Both tests read the
 * same table, so a dotted name that is not in it has to come through unchanged.
 */
#include "engine/wire_names.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/regex.hpp"

namespace qorvane::engine {
namespace {

const std::map<std::string, std::string> wire_of{{"fs.read", "fs_read"}, {"a-b.c", "a_b_c"}, {"x.y.z", "x_y_z"}};

TEST(DottedNames, OnlyANameThatStandsOnItsOwnIsRenamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"use fs.read now", "use fs_read now"},
      {"fs.read", "fs_read"},
      {"(fs.read), x.y.z; a-b.c", "(fs_read), x_y_z; a_b_c"},
      {"fs.read.", "fs.read."},  // the dot belongs to the name
      {"xfs.read -fs.read fs.read-1 fs.reads .fs.read", "xfs.read -fs.read fs.read-1 fs.reads .fs.read"},
      {"\u201cfs.read\u201d \u2014fs.read\u2014", "\u201cfs_read\u201d \u2014fs_read\u2014"},        // not letters
      {"\u00e9fs.read fs.read\u00e9 \u0436 fs.read", "\u00e9fs.read fs.read\u00e9 \u0436 fs_read"},  // letters
      {"no names here", "no names here"},
  };
  for (const auto& [text, renamed] : cases) EXPECT_EQ(rename_dotted_names(text, wire_of), renamed) << text;
}

// The scan stands in for the pattern itself, which is what the names are defined by.
TEST(DottedNames, TheScanRenamesWhatThePatternFinds) {
  // The lookbehind stops a match from starting inside a name, and the possessive `++` never gives
  // characters back. So "fs.read." is matched with its final dot, is not found in the table and
  // stays as it is.
  static const Regex pattern(R"((?<![\w.-])[\w-]++\.[\w.-]++)");
  const std::vector<std::string> pieces{
      "fs.read", "x.y.z", "fs", "read",   ".",  "-",      "_",      " ", "a",      "b",      "c",          "x",
      "y",       "z",     "9",  "\u00e9", "\n", "\u0436", "\u2014", "(", "\u201c", "\u0301", "\U0001F600", "\xff"};
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced. The pieces
  // include a lone 0xff byte, which puts malformed UTF-8 into the comparison too.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int at = std::uniform_int_distribution(1, 12)(random); at > 0; --at)
      text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
    const std::string expected = pattern.replace(text, [&](const Regex::Match& match) {
      const auto known = wire_of.find(match.str());
      return known == wire_of.end() ? match.str() : known->second;
    });
    ASSERT_EQ(rename_dotted_names(text, wire_of), expected) << text;
  }
}

}  // namespace
}  // namespace qorvane::engine
