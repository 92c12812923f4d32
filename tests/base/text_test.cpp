/*
 * Pins the base helpers for text, shell words, regexes, diffs, times and digests to fixed expected
 * values. Inputs go straight into the functions, and the tests share no state, so one can change
 * without touching another. Many cases sit on an edge where a simpler implementation would differ:
 * malformed UTF-8, characters wider than one cell, input cut in pieces. Where a table is looped
 * over, the input is usually streamed into the failure message to tell which row failed.
 */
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
  // An invalid byte counts as one character: a, 中, 😀 and the stray \xFF make 4.
  EXPECT_EQ(char_count("a中😀\xFF"), 4U);
  EXPECT_EQ(slice_chars("a中b😀c", 1, 4), "中b😀");
  EXPECT_EQ(last_chars("a中😀", 2), "中😀");
  EXPECT_EQ(tail_bytes("a中😀", 5), "😀");  // the one byte of 中 that fits is no character
  EXPECT_EQ(tail_bytes("a中😀", 8), "a中😀");
  // Stray continuation bytes and cut-off sequences check that walking back from the end divides
  // malformed input into the same characters as counting from the front. A count beyond the length
  // must give the whole text, hence the min.
  for (const std::string_view text :
       {"a中😀", "中\x80", "\x80\x80\x80", "\xE0\x80", "\xF0\x9F\x98\x80\x80", "a\xE4\xB8"}) {
    for (size_t count = 0; count <= 5; ++count) {
      EXPECT_EQ(char_count(last_chars(text, count)), std::min(count, char_count(text))) << text << count;
    }
  }
  // The limit is in characters and the ellipsis uses one of them: two 中 and the … make 3, although
  // they cover more than three cells.
  EXPECT_EQ(ellipsize("中中中中", 3), "中中…");
  // By cells: a is 1, 中 is 2, e with its combining accent is 1, the joined family is 2 and the
  // flag pair is 2, together 8.
  EXPECT_EQ(cell_width("a中e\u0301👩‍👩‍👧🇩🇪"), 8);
  // A second 中 would need cells 3 and 4, so one cell stays unused rather than half a character
  // being returned.
  EXPECT_EQ(first_cells("中中", 3), "中");
  EXPECT_EQ(previous_grapheme("a👩‍👩‍👧", std::string_view("a👩‍👩‍👧").size()), 1U);
  EXPECT_EQ(trim("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(case_fold("Straße"), "strasse");
}

TEST(Text, ClassifiesAsciiAsTheUnicodeTablesDo) {
  // The range tests rely on utf8proc numbering its letter categories consecutively from LU to LO,
  // and its number categories from ND to NO.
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
  // Both ends are included, so the first and last rounds feed an empty piece. The unfinished 中
  // before z becomes one replacement character, and the two trailing bytes become another only at
  // finish(), since more input could still have completed them.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    Utf8Decoder decoder;
    std::string text = decoder.feed(bytes.substr(0, cut));
    text += decoder.feed(bytes.substr(cut));
    EXPECT_EQ(text + decoder.finish(), "a😀�z中�") << cut;
  }
}

TEST(Text, SplitsAndFills) {
  // CRLF is one break, a lone CR is one too, an empty line is kept, and the final newline adds no
  // empty entry.
  EXPECT_EQ(split_lines("a\r\nb\rc\n\nd\n"), (Strings{"a", "b", "c", "", "d"}));
  // The limit counts splits: after one, the rest is kept as it stands, trailing space included.
  EXPECT_EQ(split_words(" a  b c ", 1), (Strings{"a", "b c "}));
  // Filling is a single pass: the {b} that came in as the value of a is not filled again, and the
  // unknown {c} stays as written.
  EXPECT_EQ(fill("{a} {{b}} {c}", {{"a", "{b}"}, {"b", "2"}}), "{b} {2} {c}");
  EXPECT_EQ(strip_ansi("\x1b[1;31mred\x1b[0m\r\x1b]0;title\a\x1b(B!\x1b"), "red!");
  EXPECT_EQ(with_thousands(-1234567), "-1,234,567");
  EXPECT_EQ(compact_count(999) + compact_count(12'345) + compact_count(2'000'000), "99912.3k2.0M");
  // A single parsed value would make the whole expression true, so all four inputs have to be
  // refused.
  EXPECT_FALSE(parse_double("nan") || parse_double("inf") || parse_int("1x") || parse_int(""));
}

TEST(Text, FindsAnyOfManyParts) {
  const auto any = [](std::string_view text) { return contains_any(text, {"rm", "sed", ">", "find", "ab"}); };
  for (const char* text : {"a > b", "xrm", "rm", "used", "x find", "abc"}) EXPECT_TRUE(any(text)) << text;
  for (const char* text : {"", "r", "fin", "se d", "parse", "a b"}) EXPECT_FALSE(any(text)) << text;
  // Every text contains the empty string, so an empty part matches even where the other parts do
  // not.
  EXPECT_TRUE(contains_any("x", {"a", "b", "c", ""}));
}

TEST(Text, MatchesWildcards) {
  // The star crosses a slash, ? takes a whole character rather than a byte, a ] directly after [
  // belongs to the set, and an unclosed [ stands for itself.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"fs.*", "fs.read", true}, {"*.c", "a/b.c", true}, {"*.c", "b.cc", false}, {"?", "中", true},
      {"[a-c]x", "bx", true},    {"[!a-c]", "b", false}, {"[]]", "]", true},     {"a[", "a[", true},
  };
  for (const auto& [pattern, text, expected] : cases) EXPECT_EQ(wildcard_match(pattern, text), expected) << pattern;
}

TEST(ShellWords, QuotingRoundTrips) {
  const Strings words{"plain", "", "it's", "a \"b\" \\ $c\n"};
  EXPECT_EQ(shell_split(shell_join(words)), words);
  // Inside double quotes the backslash disappears before a quote but stays before d, and # does
  // not start a comment.
  EXPECT_EQ(shell_split(R"(a\ b "c\"\d" #e)"), (Strings{"a b", "c\"\\d", "#e"}));
  EXPECT_FALSE(try_shell_split("'open") || try_shell_split("end\\"));

  // The bytes that a shell reads outside quotes and escapes; a walk that stops early is never unclosed.
  const auto unquoted = [](std::string_view line, std::optional<size_t> stop = std::nullopt) {
    std::string seen;
    const bool closed = scan_unquoted(line, [&](size_t at) {
      seen += line[at];
      // A position never equals an empty optional, so without a stop the walk runs to the end of
      // the line.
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
  // The same two objects are used a hundred times, so an answer that changes after a pattern has
  // been used repeatedly fails in a later round.
  for (int round = 0; round < 100; ++round) {
    // The invalid byte is copied through unchanged, and in "b=" the unmatched second group is
    // replaced by nothing, giving ":b$".
    ASSERT_EQ(pair.replace("é=1 \xFF b=", "$2:$1$$"), "1:é$ \xFF :b$");
    ASSERT_EQ(pair.search(" x=2")->str(1), "x");
    ASSERT_FALSE(pair.match(" x=2"));
    ASSERT_TRUE(choice.full_match("ab"));
    // Empty matches fall between characters, not inside the three bytes of 中.
    ASSERT_EQ(Regex("x*").replace("a中", "-"), "-a-中-");
  }
}

TEST(Regex, ReportsBadPatternsAndRunawayMatches) {
  std::string error;
  EXPECT_FALSE(Regex::compile("(", Regex::none, &error));
  EXPECT_NE(error, "");
  // The nested repetition can divide the letters in exponentially many ways, and the final ! makes
  // all of them fail. The search has to give up with an error instead of running on or answering
  // false.
  EXPECT_THROW(Regex(R"(^(\w+\s?)*$)").test(repeat("a", 5000) + "!"), RegexError);
}

TEST(Diff, GroupsChangesIntoHunks) {
  // With one line of context the two changes are too far apart to share a hunk. The inserted line
  // shifts the second hunk from 5 to 6 on the new side, and a length of 1 is left out of the
  // header.
  EXPECT_EQ(unified_diff("1\n2\n3\n4\n5\n6\n7\n", "0\n1\n2\n3\n4\n5\nsix\n7\n", "a", "b", 1),
            "--- a\n+++ b\n@@ -1 +1,2 @@\n+0\n 1\n@@ -5,3 +6,3 @@\n 5\n-6\n+six\n 7\n");
  EXPECT_EQ(unified_diff("", "x\n", "a", "b"), "--- a\n+++ b\n@@ -0,0 +1 @@\n+x\n");
  // Three of four characters match on each side: 2 * 3 / (4 + 4) = 0.75.
  EXPECT_DOUBLE_EQ(similarity_ratio("abcd", "bcde"), 0.75);
}

TEST(Encodings, MatchKnownValues) {
  EXPECT_EQ(sha256_hex("abc").substr(0, 16), "ba7816bf8f01cfea");
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(base64url_encode("\xFB\xFF"), "-_8");
  EXPECT_EQ(fresh_token().size(), 43U);
  EXPECT_TRUE(is_hex("09af", 4));
  for (const char* other : {"09AF", "09a", "09afe", "09ag"}) EXPECT_FALSE(is_hex(other, 4)) << other;
  // One o'clock at +01:00 is midnight UTC on the second day, hence 86400 plus the half second.
  EXPECT_EQ(parse_iso_time("1970-01-02T01:00:00.5+01:00"), 86400.5);
  // Doubles of this size lie about 0.00000024 apart, so .000001 is stored as roughly .00000095.
  // Cutting off digits would give .000000; the fraction has to be rounded to microseconds.
  for (const auto& [time, fraction] : {std::pair{1767000000.000001, ".000001"},
                                       {1767000000.999999, ".999999"},
                                       {1767000000.0, ""},
                                       {0.25, ".250000"}}) {
    EXPECT_EQ(second_fraction(time), fraction) << time;
  }
}

TEST(Digests, MatchKnownValuesAcrossBlockEdgesAndPieces) {
  struct Case {
    std::string text;
    const char* sha256;
    const char* sha1;
  };
  const auto pattern = [](size_t length) {
    std::string text;
    // 7 and 256 share no factor, so the bytes take all 256 values before repeating, and misplaced
    // input changes the digest.
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(i * 7 % 256);
    return text;
  };
  // Padding needs at least 9 bytes of a 64-byte block: 55 is the longest text that fits in one
  // block, 56 spills into a second, and 119 is the longest for two.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {pattern(55), "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09",
       "aecd1643c9903b9bae8cb94f53c50f8a4e18605b"},
      {pattern(56), "9b20501dfd1d99161c257950f3444f3e49230c351c5c8e0943ef369f85f5205d",
       "f5d65c621c02cc8e785159feff8088e3072da1bc"},
      {pattern(64), "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0",
       "1e17ae1fc093e5daca033553c97a5192ca164486"},
      {pattern(119), "7a6589821178918ca8d9edaba5abfc1e9b2669564f4469b66885379c1530b2c8",
       "b4a4e69060d0b1e7e8ebbf7041a4211c63438b57"},
      {pattern(1000), "89f4ff56a25dd1db06a4ce6033603775d705fb96f30f8693733fef602a1ca532",
       "38f3aa587f4aa04965a359f9151092759b3a4c2a"},
      {repeat("a", 1'000'000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    for (const bool instructions : {false, true}) {
      // Where the requested setting cannot be had, the answer differs from the request and the
      // round is skipped.
      if (use_sha_instructions(instructions) != instructions) continue;
      EXPECT_EQ(sha256_hex(c.text), c.sha256) << c.text.size() << (instructions ? " with" : " without");
    }
    EXPECT_EQ(sha1_hex(c.text), c.sha1) << c.text.size();
    // Pieces just below, at and above the block size leave different remainders buffered between
    // updates. The empty text makes no update at all, so finish() also runs on an untouched
    // digest.
    for (const size_t piece : {1, 63, 64, 65}) {
      Sha256 digest;
      for (size_t at = 0; at < c.text.size(); at += piece) digest.update(std::string_view(c.text).substr(at, piece));
      EXPECT_EQ(to_hex(digest.finish()), c.sha256) << c.text.size() << " in pieces of " << piece;
    }
  }
  for (const auto& [bytes, text] : {std::pair<std::string, std::string>{"", ""},
                                    {"f", "Zg=="},
                                    {"fo", "Zm8="},
                                    {"foo", "Zm9v"},
                                    {"foob", "Zm9vYg=="},
                                    {std::string("\0\xFF\x10", 3), "AP8Q"}}) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
}

}  // namespace
}  // namespace qorvane
