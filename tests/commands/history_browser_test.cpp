/*
 * Feeds one chat to conversation_rows, which groups messages into a row per user message, newest
 * first, and then expands the newest row with conversation_detail. Status and counts come from
 * recorded ok values and the turn_failed kind, so the shell message without a verdict leaves its
 * row's status empty.
 */
#include "commands/sessions/history_browser.hpp"

#include <gtest/gtest.h>

namespace qorvane::commands {
namespace {

TEST(HistoryBrowser, CountsOnlyTheVerdictsThatWereRecorded) {
  const Json chat = Json::parse(R"([
    {"role": "user", "content": "first"},
    {"role": "shell", "content": "no verdict"},
    {"role": "user", "content": [{"text": "second"}, "part"]},
    {"role": "tool", "content": "x", "ok": false, "display_name": "Run", "returncode": 2, "elapsed": 2.0},
    {"role": "tool", "content": "x", "ok": false, "elapsed": 1.5, "extra": {"error": "no\n file"}},
    {"role": "tool", "ok": true},
    {"role": "assistant", "content": "sorry", "message_kind": "turn_failed"}])");
  const auto rows = conversation_rows(chat.items());
  // Stops the test here on a wrong count, since both rows are indexed below.
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].title, "second part");
  EXPECT_EQ(rows[0].status, "✗ 2 tools failed, turn failed");
  EXPECT_EQ(rows[0].subtitle, "1 AI reply  •  3 tool events  •  2 failed  •  1 ok");
  EXPECT_EQ(rows[1].status, "");

  std::vector<std::string> headings;
  for (const ui::UILine& line : conversation_detail(rows[0]).lines) {
    if (line.style == ui::heading_style) headings.push_back(line.text);
  }
  // The second tool has no display name, so its error serves as the label, with the line break
  // folded to one blank. The third tool has no content and gets no heading.
  EXPECT_EQ(headings, (std::vector<std::string>{"PROMPT", "TOOL  •  Run  •  exit 2  •  2.0s", "TOOL  •  no file",
                                                "AI REPLY 1  •  TURN_FAILED"}));
}

}  // namespace
}  // namespace qorvane::commands
