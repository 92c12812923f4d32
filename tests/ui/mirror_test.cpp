/*
 * Checks what terminal output is worth repeating elsewhere and how a MirrorHub stores it.
 * filter_for_mirror drops frames and status text that would be redrawn, while the hub keeps lines
 * per agent and holds back writes as long as the agents view owns the screen.
 */
#include "ui/mirror.hpp"

namespace qorvane::ui {
namespace {

using testing::ElementsAre;

TEST(Mirror, KeepsOnlyWhatStaysOnTheScreen) {
  // In the last case each lone carriage return starts the line over, so 10% and 50% are lost and
  // 100% stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[1;31mred\x1b[0m\n", "\x1b[1;31mred\x1b[0m\n"},
      {"\x1b[2Kframe", ""},
      {"text\x1b[?25l", ""},
      {"\x1b[32mQ›\x1b[0m thinking… 1.5s · model\n", ""},
      {"Q› Thinking… 1.5s\nand more", "Q› Thinking… 1.5s\nand more"},
      {"10%\r50%\r100%\r\ndone\r\n", "100%\ndone\n"},
  };
  for (const auto& [chunk, kept] : cases) EXPECT_EQ(filter_for_mirror(chunk), kept);
}

TEST(Mirror, RecordsEachAgentsLinesDuringATurn) {
  MirrorHub hub([](std::string_view) {});
  hub.tee_write("before\n", "");
  {
    // Recording lasts as long as this object, so the inner braces decide what is kept.
    const auto recording = hub.start_recording();
    hub.tee_write("one ", "");
    hub.mirror_only("two\nthree", "primary");
  }
  hub.write("scout", repeat("line\n", 4001));
  EXPECT_THAT(hub.read_lines("primary"), ElementsAre("one two", "three"));
  EXPECT_THAT(hub.read_lines("primary", 0), ElementsAre("three"));
  EXPECT_EQ(hub.read_lines("scout").size(), 4000);
  hub.forget_agent("scout");
  EXPECT_THAT(hub.read_lines("scout"), ElementsAre());
}

TEST(Mirror, HoldsOutputWhileTheViewHasTheScreen) {
  Strings written;
  MirrorHub hub([&](std::string_view chunk) { written.emplace_back(chunk); });
  hub.set_owner(ScreenOwner::agents);
  hub.tee_write("\x1b[Aframe", "");
  for (int i = 0; i < 4001; ++i) hub.tee_write("x", "");
  hub.set_owner(ScreenOwner::cli);
  hub.set_owner(ScreenOwner::cli);
  // The frame is dropped, 4000 of the 4001 chunks survive, and they come out as one write.
  EXPECT_THAT(written, ElementsAre(repeat("x", 4000)));
}

}  // namespace
}  // namespace qorvane::ui
