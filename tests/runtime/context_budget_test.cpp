/*
 * Checks how much context a model run may use and how memory text and writes are held to limits.
 * Stored and reported model windows feed the compaction budget, which also draws on the agent
 * state and the runtime configuration. The trimming and write-cap checks stand apart from that.
 */
#include "runtime/context_budget.hpp"

#include <gtest/gtest.h>

#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/model_window.hpp"
#include "runtime/short_memory.hpp"
#include "runtime/state.hpp"
#include "support/sandbox.hpp"

namespace qorvane::runtime {
namespace {

TEST(ModelWindow, ReportsMergeWithWhatEarlierRunsStored) {
  const Path file = test::put_file(foundation::active_home() / "model_windows.json", R"({"old": 8000, "odd": "x"})");
  // A bare number in the file is read as the window alone, with no output limit.
  EXPECT_EQ(model_capability("old"), (ModelCapability{8000, 0}));
  EXPECT_EQ(model_capability("odd"), ModelCapability{});
  // The name is trimmed, and the 0 leaves the stored window of 8000 in place.
  note_model_capability(" old ", 0, 500);
  note_provider_context_window("", 7000);
  EXPECT_EQ(foundation::load_json(file).dump(), R"({"old": {"window": 8000, "maxOutput": 500}, "odd": "x"})");
  EXPECT_EQ(effective_context_window(""), 7000);
}

TEST(ContextBudget, TheThreadGetsWhatReplyAndOverheadLeave) {
  note_model_capability("m", 100'000, 3000);
  const StatePtr state = AgentState::create(
      Json::object({{"_model_override", "m"}, {"_request_overhead_tokens", 5000}, {"_transient_prompt_tokens", 200}}));
  // 100000 less 3000 for the reply, 5000 overhead and 200 transient tokens. The configured 1000
  // below replaces the 3000, and an overhead beyond the window gives 0, not a negative budget.
  EXPECT_EQ(compaction_budget(state.get()).usable, 91'800);
  foundation::set_runtime_config("max_tokens", 1000);
  EXPECT_EQ(compaction_budget(state.get()).usable, 93'800);
  state->set("_request_overhead_tokens", 200'000);
  EXPECT_EQ(compaction_budget(state.get()).usable, 0);
}

TEST(ShortMemory, KeepsTheNewestWholeLines) {
  EXPECT_EQ(trim_short_term_memory(" a\n\nb ", 10), "a\n\nb");
  EXPECT_EQ(trim_short_term_memory("one\n\ntwo\nthree", 10), "... (1 older memory line(s) trimmed)\ntwo\nthree");
  EXPECT_EQ(trim_short_term_memory("one long line", 4), "one long line");
  EXPECT_EQ(trim_text("héllo", 3), "[trimmed 2 chars]\nllo");
}

TEST(ShortMemory, TheWriteCapCountsAllLinesOfACall) {
  const StatePtr state = AgentState::create(Json::object({{"_max_write_lines", 2}}));
  EXPECT_TRUE(check_write_cap(*state, "fs.write", Json::object({{"content", "a\nb"}})));
  EXPECT_TRUE(check_write_cap(*state, "shell.exec", Json::object({{"content", "a\nb\nc"}})));
  const Outcome refusal =
      check_write_cap(*state, "fs.multi_edit", Json::parse(R"({"edits": [{"new_string": "a\nb"}, {}]})"));
  // Two lines in the first edit and one counted for the empty edit make 3.
  EXPECT_FALSE(refusal);
  EXPECT_TRUE(
      refusal.message.starts_with("Rejected: 3 lines written in one fs.multi_edit call, over the current 2-line cap."));
}

}  // namespace
}  // namespace qorvane::runtime
