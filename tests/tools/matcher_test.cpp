/*
 * Table-driven checks that follow an edit from its anchor to the bytes written back. Inexact
 * anchors go through locate_anchor, whole edits through Document, and the last tests cover
 * stripping displayed line numbers and wording the hint. Expected text is compared byte for byte,
 * so blanks and line ends in the tables matter.
 */
#include "tools/edit/matcher.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tools/edit/anchor.hpp"
#include "tools/edit/document.hpp"

namespace qorvane::tools {
namespace {

TEST(Matcher, FindsWhatADriftedAnchorMeans) {
  // The match returned is the file's own text, not the anchor's. In a three-line block a middle
  // line sharing 9 of 10 letters passes and one sharing 6 does not. Two lines equal after trimming
  // are ambiguous and refused, and a two-byte anchor may match a line of 202 bytes but not 203.
  const struct {
    std::string content, anchor, strategy, text;
  } cases[] = {
      {"a\n    b\n    c\nd", "\tb\n\tc\n", "line-trimmed", "    b\n    c"},
      {"x\n  one  two\n", "one two", "whitespace-normalized", "  one  two"},
      {"f(a, b)\n", "f(a,\n  b)", "whitespace-normalized", "f(a, b)"},
      {"f(a,  b,\nc)\n", "f(a,\nb, c)", "whitespace-normalized", "f(a,  b,\nc)"},
      {" x y\n x y\nx  y", "\tx y", "whitespace-normalized", "x  y"},
      {"{\nabcdefgXXX\nabcdefgXXX\nabcdefgXXX\nextra\n}", "{\nabcdefghij\nabcdefghij\nabcdefghij\n}", "block-anchor",
       "{\nabcdefgXXX\nabcdefgXXX\nabcdefgXXX\nextra\n}"},
      {"{\nabcdefXXXX\n}", "{\nabcdefghij\n}", "", ""},
      {"{\nabcdefghi1\n}\n{\nabcdefghi2\n}", "{\nabcdefghij\n}", "block-anchor", "{\nabcdefghi1\n}"},
      {"{\nabcdefghij\n1\n2\n}", "{\nabcdefghij\n}", "", ""},
      {"  a\n  a\n", "\ta", "", ""},
      {repeat(" ", 202) + "a", "\ta", "", ""},
      {repeat(" ", 201) + "a", "\ta", "line-trimmed", repeat(" ", 201) + "a"},
      {"text", "", "", ""},
  };
  for (const auto& [content, anchor, strategy, text] : cases) {
    // A refusal becomes a default match, so rows expecting none hold two empty strings.
    const AnchorMatch match = locate_anchor(content, anchor).value_or(AnchorMatch{});
    EXPECT_EQ(match.strategy, strategy) << content;
    EXPECT_EQ(match.text, text) << content;
  }
}

TEST(Document, KeepsLineEndsAndUsesTheFilesOwnForNewLines) {
  // Kept lines retain their own ends, even the lone \r after d, and an added line takes the file's
  // \r\n. The flag in Edit replaces every occurrence, which lets the drifted "\ta" change two
  // lines.
  const struct {
    std::string before;
    Edit edit;
    std::string after;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", {"a\nb", "a\nnew\nB"}, "a\r\nnew\r\nB\r\nc\r\n"},
      {"a\r\nb\r\n", {"a\r\nb", "x\r\ny"}, "x\r\ny\r\n"},
      {"a\nb\r\nc\nd\re\n", {"b\nc\nd\ne", "b\nC\nd\ne"}, "a\nb\r\nC\nd\re\n"},
      {"x\r\nx\nx\r\n", {"x", "y", true}, "y\r\ny\ny\r\n"},
      {"  a\r\n  b\r\n  a\r\n", {"\ta", "1\n2", true}, "1\r\n2\r\n  b\r\n1\r\n2\r\n"},
      {"a\r\nb\r\nc", {"b\n", ""}, "a\r\nc"},
  };
  for (const auto& [before, edit, after] : cases) {
    Document document(before);
    EXPECT_TRUE(document.apply(edit).applied()) << before;
    EXPECT_EQ(document.bytes(), after);
  }
}

TEST(Anchor, LineNumbersGoOnlyWhenEveryLineHasOne) {
  // A blank line needs no number, and one prefix per line is removed, so "1→b" survives as
  // content.
  EXPECT_EQ(strip_read_line_numbers(" 9→a\n\n10→  1→b"), "a\n\n  1→b");
  EXPECT_EQ(strip_read_line_numbers("9→a\nb"), "9→a\nb");
}

TEST(Anchor, HintNamesTheFirstOfTheClosestLines) {
  const std::string content = "unrelated\n\treturn total + 1;\nreturn total + 2;\n";
  EXPECT_EQ(edit_anchor_hint(content, "\nreturn total + 3;\nmore"),
            " Closest match is line 2 of the file as it stands on disk (similar): '\\treturn total + 1;'. "
            "Anchor on those exact bytes.");
  // One numbered line out of two is not stripped, so the hint has to mention the prefix.
  EXPECT_TRUE(contains(edit_anchor_hint(content, " unrelated\n2→x"), "(identical once whitespace is ignored)"));
  EXPECT_TRUE(edit_anchor_hint(content, " unrelated\n2→x").ends_with("display prefixes; drop them."));
  EXPECT_EQ(edit_anchor_hint(content, "zzzzzzzz"), "");
  EXPECT_TRUE(contains(edit_anchor_hint(repeat("long words ", 17), repeat("long words ", 16)), "long w...'"));
}

}  // namespace
}  // namespace qorvane::tools
