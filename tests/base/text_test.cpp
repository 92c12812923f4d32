#include "base/text.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include "base/clock.hpp"
#include "base/diff.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"

namespace qorvane {
namespace {

TEST(Text, CountsCharactersAndCellsNotBytes) {
  EXPECT_EQ(char_count("a中😀\xFF"), 4U);
  EXPECT_EQ(slice_chars("a中b😀c", 1, 4), "中b😀");
  EXPECT_EQ(last_chars("a中😀", 2), "中😀");
  for (const std::string_view text :
       {"a中😀", "中\x80", "\x80\x80\x80", "\xE0\x80", "\xF0\x9F\x98\x80\x80", "a\xE4\xB8"}) {
    for (size_t count = 0; count <= 5; ++count) {
      EXPECT_EQ(char_count(last_chars(text, count)), std::min(count, char_count(text))) << text << count;
    }
  }
  EXPECT_EQ(ellipsize("中中中中", 3), "中中…");
  EXPECT_EQ(cell_width("a中e\u0301👩‍👩‍👧🇩🇪"), 8);
  EXPECT_EQ(first_cells("中中", 3), "中");
  EXPECT_EQ(previous_grapheme("a👩‍👩‍👧", std::string_view("a👩‍👩‍👧").size()), 1U);
  EXPECT_EQ(trim("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(case_fold("Straße"), "strasse");
}

TEST(Text, ClassifiesAsciiAsTheUnicodeTablesDo) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    const bool letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
    EXPECT_EQ(is_letter(c), letter) << int(c);
    EXPECT_EQ(is_alnum(c), letter || (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO)) << int(c);
    EXPECT_EQ(is_upper(c), category == UTF8PROC_CATEGORY_LU) << int(c);
  }
  EXPECT_TRUE(is_letter(U'é') && is_upper(U'É') && is_alnum(U'٣') && !is_alnum(U'·'));
}

TEST(Text, DecodesAStreamSplitAnywhere) {
  const std::string bytes = "a😀\xE4\xB8z中\xF0\x9F";
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    Utf8Decoder decoder;
    std::string text = decoder.feed(bytes.substr(0, cut));
    text += decoder.feed(bytes.substr(cut));
    EXPECT_EQ(text + decoder.finish(), "a😀�z中�") << cut;
  }
}

TEST(Text, SplitsAndFills) {
  EXPECT_EQ(split_lines("a\r\nb\rc\n\nd\n"), (Strings{"a", "b", "c", "", "d"}));
  EXPECT_EQ(split_words(" a  b c ", 1), (Strings{"a", "b c "}));
  EXPECT_EQ(fill("{a} {{b}} {c}", {{"a", "{b}"}, {"b", "2"}}), "{b} {2} {c}");
  EXPECT_EQ(strip_ansi("\x1b[1;31mred\x1b[0m\r\x1b]0;title\a\x1b(B!\x1b"), "red!");
  EXPECT_EQ(with_thousands(-1234567), "-1,234,567");
  EXPECT_EQ(compact_count(999) + compact_count(12'345) + compact_count(2'000'000), "99912.3k2.0M");
  EXPECT_FALSE(parse_double("nan") || parse_double("inf") || parse_int("1x") || parse_int(""));
}

TEST(Text, FindsAnyOfManyParts) {
  const auto any = [](std::string_view text) { return contains_any(text, {"rm", "sed", ">", "find", "ab"}); };
  for (const char* text : {"a > b", "xrm", "rm", "used", "x find", "abc"}) EXPECT_TRUE(any(text)) << text;
  for (const char* text : {"", "r", "fin", "se d", "parse", "a b"}) EXPECT_FALSE(any(text)) << text;
  EXPECT_TRUE(contains_any("x", {"a", "b", "c", ""}));
}

TEST(Text, MatchesWildcards) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"fs.*", "fs.read", true}, {"*.c", "a/b.c", true}, {"*.c", "b.cc", false}, {"?", "中", true},
      {"[a-c]x", "bx", true},    {"[!a-c]", "b", false}, {"[]]", "]", true},     {"a[", "a[", true},
  };
  for (const auto& [pattern, text, expected] : cases) EXPECT_EQ(wildcard_match(pattern, text), expected) << pattern;
}

TEST(ShellWords, QuotingRoundTrips) {
  const Strings words{"plain", "", "it's", "a \"b\" \\ $c\n"};
  EXPECT_EQ(shell_split(shell_join(words)), words);
  EXPECT_EQ(shell_split(R"(a\ b "c\"\d" #e)"), (Strings{"a b", "c\"\\d", "#e"}));
  EXPECT_FALSE(try_shell_split("'open") || try_shell_split("end\\"));

  // The bytes that a shell reads outside quotes and escapes; a walk that stops early is never unclosed.
  const auto unquoted = [](std::string_view line, std::optional<size_t> stop = std::nullopt) {
    std::string seen;
    const bool closed = scan_unquoted(line, [&](size_t at) {
      seen += line[at];
      return at != stop;
    });
    return std::pair{seen, closed};
  };
  EXPECT_EQ(unquoted(R"(a'#b'\#"c\"#"d)"), std::pair(std::string("ad"), true));
  EXPECT_EQ(unquoted("a 'open"), std::pair(std::string("a "), false));
  EXPECT_EQ(unquoted("a 'open", 1), std::pair(std::string("a "), true));
}

TEST(Regex, GivesTheSameAnswersInterpretedAndNative) {
  const Regex pair(R"((?<key>\w+)=(\d+)?)");
  const Regex choice("a|ab");
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(pair.replace("é=1 \xFF b=", "$2:$1$$"), "1:é$ \xFF :b$");
    ASSERT_EQ(pair.search(" x=2")->str(1), "x");
    ASSERT_FALSE(pair.match(" x=2"));
    ASSERT_TRUE(choice.full_match("ab"));
    ASSERT_EQ(Regex("x*").replace("a中", "-"), "-a-中-");
  }
}

TEST(Regex, ReportsBadPatternsAndRunawayMatches) {
  std::string error;
  EXPECT_FALSE(Regex::compile("(", Regex::none, &error));
  EXPECT_NE(error, "");
  EXPECT_THROW(Regex(R"(^(\w+\s?)*$)").test(repeat("a", 5000) + "!"), RegexError);
}

TEST(Diff, GroupsChangesIntoHunks) {
  EXPECT_EQ(unified_diff("1\n2\n3\n4\n5\n6\n7\n", "0\n1\n2\n3\n4\n5\nsix\n7\n", "a", "b", 1),
            "--- a\n+++ b\n@@ -1 +1,2 @@\n+0\n 1\n@@ -5,3 +6,3 @@\n 5\n-6\n+six\n 7\n");
  EXPECT_EQ(unified_diff("", "x\n", "a", "b"), "--- a\n+++ b\n@@ -0,0 +1 @@\n+x\n");
  EXPECT_DOUBLE_EQ(similarity_ratio("abcd", "bcde"), 0.75);
}

TEST(Encodings, MatchKnownValues) {
  EXPECT_EQ(sha256_hex("abc").substr(0, 16), "ba7816bf8f01cfea");
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(parse_iso_time("1970-01-02T01:00:00.5+01:00"), 86400.5);
  for (const auto& [time, fraction] : {std::pair{1767000000.000001, ".000001"},
                                       {1767000000.999999, ".999999"},
                                       {1767000000.0, ""},
                                       {0.25, ".250000"}}) {
    EXPECT_EQ(second_fraction(time), fraction) << time;
  }
}

}  // namespace
}  // namespace qorvane
