#include "gateway/usage.hpp"

#include <random>

#include "base/env.hpp"
#include "base/event.hpp"
#include "foundation/paths.hpp"
#include "gateway/tokens.hpp"

namespace qorvane::gateway {
namespace {

TEST(Usage, SumsByRunDayAndRangeAcrossMonthFiles) {
  env::unset("QORVANE_ACCOUNT_MODE");
  usage::record({.model = "before the account is chosen", .prompt_tokens = 1});
  foundation::configure_account("");
  usage::record({.model = "m", .prompt_tokens = 300, .cached_prompt_tokens = 500, .completion_tokens = -1});
  advance_clock(24h * 35);
  usage::record({.prompt_tokens = 20, .truncated = true});
  const auto files = list_dir(foundation::root_home() / "usage");
  ASSERT_EQ(files.size(), 2U);
  append_bytes(files[1], "{\"ts\": 17");

  const usage::Summary summary = usage::summarize(40);
  EXPECT_EQ(summary.session.totals.in, 321);
  EXPECT_THAT(summary.range.totals, testing::FieldsAre(2, 320, 300, 0, 0, false, 1));
  EXPECT_THAT(summary.today.models, testing::ElementsAre(testing::Key("(default)")));
  EXPECT_EQ(usage::summarize(30).range.totals.calls, 1);
}

TEST(Tokens, AreWeighedByScript) {
  const std::pair<const char*, int64_t> cases[] = {{"", 1}, {"abcdefghi", 2}, {"漢한か", 3}, {"éééé", 2}, {"€€€€", 3}};
  for (const auto& [text, tokens] : cases) EXPECT_EQ(count_tokens(text), tokens) << text;
  EXPECT_EQ(estimate_tokens("ééééééé"), 1);
}

// Runs of ASCII are weighed eight bytes at a time: a character of another script at any place in a text, and
// at any length of the run before it, still weighs what it weighs alone.
TEST(Tokens, AWholeWeighsWhatItsCharactersWeighAlone) {
  const std::string pieces[] = {"a", "é", "€", "漢", "😀", "\n"};
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    double alone = 0;
    for (size_t count = random() % 40; count > 0; --count) {
      const std::string& piece = pieces[random() % 3 == 0 ? random() % std::size(pieces) : 0];
      text += piece;
      alone += token_weight(piece);
    }
    ASSERT_EQ(token_weight(text), alone) << text;
  }
}

}  // namespace
}  // namespace qorvane::gateway
