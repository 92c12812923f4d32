#include "engine/live_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"

namespace qorvane::engine {
namespace {

using foundation::set_runtime_config;
using tui::Fragment;

Strings drawn(const tui::Block& rows) {
  Strings lines;
  for (const tui::Line& line : rows.render({*tui::console().theme(), 200})) lines.push_back(tui::line_text(line));
  return lines;
}

TEST(LiveRows, TheBandRunsThroughTheLabel) {
  EXPECT_THAT(shimmer_label("Thinking…", 1s).fragments(),
              testing::ElementsAre(Fragment{"Thinkin", "#1f7a3f"}, Fragment{"g", "bold #3fb950"},
                                   Fragment{"…", "bold #4ade80"}));
  set_runtime_config("theme", "mono");
  EXPECT_THAT(shimmer_label("Thinking…", 1s).fragments(), testing::ElementsAre(Fragment{"Thinking…", ""}));
}

TEST(LiveRows, AToolCallPaintsOnlyWhenItTakesAWhile) {
  foundation::set_launch_model("m1");
  EXPECT_EQ(drawn(activity_rows("Running…", "make", 300ms, 80)), Strings{});
  EXPECT_EQ(drawn(activity_rows("Running…", "make\nall", 600ms, 80)),
            (Strings{"Q· Running… 0.6s · m1 · ACT", "make all"}));
  set_runtime_config("stream_preview", "off");
  EXPECT_EQ(drawn(activity_rows("Running…", "make", 600ms, 71)), Strings{"Q· Running… 0.6s"});
}

TEST(LiveRows, ARequestShowsTheEndOfItsReplyOrAHintThatFits) {
  EXPECT_EQ(drawn(thinking_rows({.gear = "high"}, 14.9s, 50)).back(), "");
  EXPECT_EQ(drawn(thinking_rows({.gear = "high"}, 15s, 50)).back(), "high effort - thinking, minutes is normal.");
  EXPECT_EQ(drawn(thinking_rows({.gear = "medium"}, 15s, 50)).back(), "");
  set_runtime_config("stream_preview", "detail");
  set_runtime_config("detail", true);
  set_runtime_config("reasoning_effort", "max");
  EXPECT_EQ(drawn(thinking_rows({.reply = "one\ntwo\n", .gear = "high"}, 0s, 80)),
            (Strings{"Q· Writing… 0.0s · — · max→high · ACT", "", "one", "two"}));
  EXPECT_EQ(drawn(thinking_rows({.reply = "one\n", .command = "write (+1 more)"}, 0s, 80)).front(),
            "Q· Preparing write (+1 more)… 0.0s · — · max · ACT");
}

}  // namespace
}  // namespace qorvane::engine
