/*
 * Checks how truncate_middle cuts a long text down to a character limit, and that cutting the same
 * text twice saves the full text in one file.
 */
#include "runtime/result_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {
namespace {

TEST(TruncateMiddle, KeepsWholeLinesAtBothEndsAndSavesTheTextOnce) {
  const std::string body = "first\n" + repeat("zwölf Zeichen\n", 500) + "last";
  const std::string text = truncate_middle(body, 600, "head\n", "\nfoot");
  // The limit counts characters, not bytes, which differ here because of the "ö".
  EXPECT_LE(char_count(text), 600);
  EXPECT_THAT(text,
              testing::MatchesRegex("head\nfirst\n(zwölf Zeichen\n)+\\.\\.\\.\\[middle cut: 6679 chars, 478 lines "
                                    "omitted — full text [^\n]*\\]\\.\\.\\.\n(zwölf Zeichen\n)+last\nfoot"));
  EXPECT_EQ(truncate_middle(body, 600, "head\n", "\nfoot"), text);
  const auto saved = list_dir(".qorvane/outputs");
  ASSERT_EQ(saved.size(), 1);
  EXPECT_EQ(read_bytes(saved.front()), body);
}

TEST(TruncateMiddle, WithoutRoomForTheMarkerItOnlyCuts) {
  EXPECT_EQ(truncate_middle("body", 8, "h:", ":f"), "h:body:f");
  // The head takes 2 of the 5 characters and the body the other 3, so the foot is dropped.
  EXPECT_EQ(truncate_middle("body", 5, "h:", ":f"), "h:bod");
  EXPECT_EQ(truncate_middle("body", 0), "");
  EXPECT_FALSE(path_exists(".qorvane/outputs"));
}

}  // namespace
}  // namespace qorvane::runtime
