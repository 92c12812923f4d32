/*
 * Checks the text side of the terminal manager, strings in and strings out, with no terminal
 * opened. The detach scanner and the entered header both work on a stream that may be cut
 * anywhere, so they keep an unfinished sequence until the next piece settles it.
 */
#include "fleet/terminal_manager.hpp"

#include <gmock/gmock.h>

#include "fleet/entered_header.hpp"

namespace qorvane::fleet {
namespace {

TEST(TerminalManager, AgesReadInTheLargestFittingUnit) {
  // 59.9 is cut to 59, not rounded to a minute; 90 / 60 gives 1.5m, 7200 / 3600 gives 2.0h, and a
  // negative age counts as zero.
  for (const auto& [seconds, shown] : {std::pair{59.9, "59s"}, {90.0, "1.5m"}, {7200.0, "2.0h"}, {-3.0, "0s"}})
    EXPECT_EQ(age_text(seconds), shown);
}

TEST(TerminalManager, TheDetachMarkerIsFoundAcrossPieces) {
  const std::string marker(detach_marker);
  DetachScanner whole;
  // What follows the marker in the same piece is dropped.
  EXPECT_EQ(whole.feed("ab" + marker + "cd"), std::pair(std::string("ab"), true));

  DetachScanner split;
  EXPECT_EQ(split.feed("before" + marker.substr(0, 5)), std::pair(std::string("before"), false));
  EXPECT_EQ(split.feed(marker.substr(5) + "after"), std::pair(std::string(), true));

  DetachScanner lookalike;
  // The tail could be the start of a marker, so it is held back. The next piece rules that out,
  // and the held characters come out in front of it.
  EXPECT_EQ(lookalike.feed("x\x1b]7"), std::pair(std::string("x"), false));
  EXPECT_EQ(lookalike.feed("7 not it"), std::pair(std::string("\x1b]77 not it"), false));
}

TEST(EnteredHeader, TheProgramDrawsBelowTheHeaderAndAWipeRepaintsIt) {
  EnteredHeader header("● t2  │  /back", 24, 80);
  // Saves the cursor, paints row 1 and restores the cursor. An octal escape ends after three
  // digits, so \0337 is ESC and a 7, where a hexadecimal one would swallow the digit.
  const std::string painted = "\0337\x1b[1;1H\x1b[0m\x1b[2K\x1b[2m● t2  │  /back\x1b[0m\0338";
  EXPECT_EQ(header.begin(), "\x1b[2J\x1b[2;24r" + painted + "\x1b[2;1H");
  // The header owns row 1, so each row the program names moves down by one: 5;10 becomes 6;10, and
  // a missing row counts as 1 and becomes 2.
  for (const auto& [written, shown] : {
           std::pair<std::string, std::string>{"plain \x1b[31mred\x1b[0m\r\n", "plain \x1b[31mred\x1b[0m\r\n"},
           {"\x1b[H", "\x1b[2H"},
           {"\x1b[5;10H", "\x1b[6;10H"},
           {"\x1b[;7f", "\x1b[2;7f"},
           {"\x1b[3d", "\x1b[4d"},
           {"\x1b[H\x1b[2J", "\x1b[2H\x1b[2J" + painted},
           {"\x1b[3J", "\x1b[3J" + painted},
           {"\x1b[J\x1b[K", "\x1b[J\x1b[K"},
           {"\x1b[r", "\x1b[2;24r\x1b[2;1H"},
           {"\x1b[3;10r", "\x1b[4;11r\x1b[2;1H"},
           {"\033c", "\033c\x1b[2;24r" + painted + "\x1b[2;1H"},
           {"\x1b[?1049h", "\x1b[?1049h\0337\x1b[2;24r\0338" + painted},
           {"\x1b[?25l\x1b[>4;1m\x1b]0;title\x07", "\x1b[?25l\x1b[>4;1m\x1b]0;title\x07"},
       }) {
    EXPECT_EQ(header.feed(written), shown) << testing::PrintToString(written);
  }
  EXPECT_EQ(header.feed("ab\x1b[1"), "ab") << "a sequence cut at the end waits";
  EXPECT_EQ(header.feed("0;1Hcd"), "\x1b[11;1Hcd");
  EXPECT_EQ(header.end(), "\0337\x1b[r\x1b[1;1H\x1b[2K\0338");
  EXPECT_THAT(EnteredHeader("t\x1b[2J", 24, 80).begin(), testing::HasSubstr("t [2J")) << "a title cannot act";
}

TEST(EnteredHeader, ACursorReportNamesTheProgramsRow) {
  // The opposite shift: screen row 6 is the program's row 5. Arrow keys pass unchanged, and so
  // does an unfinished report.
  for (const auto& [typed, sent] : {std::pair<std::string, std::string>{"a\x1b[6;3Rb", "a\x1b[5;3Rb"},
                                    {"\x1b[2;1R\x1b[9;9R", "\x1b[1;1R\x1b[8;9R"},
                                    {"\x1b[A\x1b[1;5C", "\x1b[A\x1b[1;5C"},
                                    {"\x1b[6;3", "\x1b[6;3"}})
    EXPECT_EQ(EnteredHeader::translate_input(typed), sent) << testing::PrintToString(typed);
}

}  // namespace
}  // namespace qorvane::fleet
