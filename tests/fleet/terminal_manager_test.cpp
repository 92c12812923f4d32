#include "fleet/terminal_manager.hpp"

#include <gmock/gmock.h>

namespace qorvane::fleet {
namespace {

TEST(TerminalManager, AgesReadInTheLargestFittingUnit) {
  for (const auto& [seconds, shown] : {std::pair{59.9, "59s"}, {90.0, "1.5m"}, {7200.0, "2.0h"}, {-3.0, "0s"}})
    EXPECT_EQ(age_text(seconds), shown);
}

TEST(TerminalManager, TheDetachMarkerIsFoundAcrossPieces) {
  const std::string marker(detach_marker);
  DetachScanner whole;
  EXPECT_EQ(whole.feed("ab" + marker + "cd"), std::pair(std::string("ab"), true));

  DetachScanner split;
  EXPECT_EQ(split.feed("before" + marker.substr(0, 5)), std::pair(std::string("before"), false));
  EXPECT_EQ(split.feed(marker.substr(5) + "after"), std::pair(std::string(), true));

  DetachScanner lookalike;
  EXPECT_EQ(lookalike.feed("x\x1b]7"), std::pair(std::string("x"), false));
  EXPECT_EQ(lookalike.feed("7 not it"), std::pair(std::string("\x1b]77 not it"), false));
}

}  // namespace
}  // namespace qorvane::fleet
