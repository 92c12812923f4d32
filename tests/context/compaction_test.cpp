/*
 * Covers the ways a thread is made smaller: old tool outputs are pruned first, and if that is not
 * enough a model's summary replaces the head. A head too long for one request is cut into slices
 * and folded in chunk by chunk. The fixture's `answer` plays the model and `calls` keeps what it
 * was sent, so the tests check the resulting thread as well as the requests behind it. When no
 * usable summary comes back, the thread has to stay as it was.
 */
#include "context/compaction.hpp"

#include "context/evidence.hpp"
#include "context/policy.hpp"
#include "context/session_compaction.hpp"
#include "fixture.hpp"
#include "gateway/tokens.hpp"

namespace qorvane::context {
namespace {

using gateway::ChatRequest;
using gateway::ChatResult;
using testing::AllOf;
using testing::HasSubstr;

class Compacting : public ContextTest {
 protected:
  /// Just over the trigger, with the bulk in tool outputs or, beyond the reach of pruning, in prose.
  Thread full_thread(bool in_outputs) {
    Thread thread = {Message::user("the task")};
    while (runtime::thread_tokens(thread) < compaction_thresholds(usable()).trigger) {
      const std::string id = fmt::format("c{}", thread.size());
      // Sizes are fractions of the usable budget, so the loop takes a handful of large outputs or
      // a longer run of smaller replies whatever the window is.
      extend(thread, in_outputs ? tool_step(id, filler(usable() / 8)) : tool_step(id, "ok", filler(usable() / 20)));
    }
    return thread;
  }
};

TEST(Pruning, KeepsHeadAndTailAndCountsTrueOverRepeatedCuts) {
  const std::string output = repeat("é", 650) + repeat("z", 350);
  // The text has 1000 characters but 650 * 2 + 350 = 1650 bytes, so it passes whole only because
  // characters are counted.
  EXPECT_EQ(truncate_tool_output(output, 1000), output);
  const std::string once = truncate_tool_output(output, 100);
  // Of the 100 characters kept, 65 come from the head and 35 from the tail, and the note counts
  // the 900 between them.
  EXPECT_EQ(once, repeat("é", 65) + "\n[truncated 900 chars for compaction]\n" + repeat("z", 35));
  EXPECT_EQ(truncate_tool_output(once, 100), once);
  // A second cut has to count from the full text: both sides report 1000 - 20 = 980 characters.
  EXPECT_EQ(truncate_tool_output(once, 20), truncate_tool_output(output, 20));

  // This note is part of the text itself. The whole is 2 + 34 + 1 + 963 = 1000 characters, so a
  // cut to 10 removes 990, and the quoted 5 must not be added.
  const std::string quoting = "a\n[truncated 5 chars for compaction]\n" + repeat("b", 963);
  EXPECT_TRUE(contains(truncate_tool_output(quoting, 10), "[truncated 990 chars"));
}

TEST_F(Compacting, BoundariesRespectTurnsAndNeverPartACallFromItsResult) {
  Thread turns;
  for (int i = 0; i < 4; ++i) extend(turns, {Message::user("q"), Message::assistant("a")});
  EXPECT_EQ(compaction_boundaries(turns, usable()).protect_from, 3u);
  // Questions and answers alternate, so index 4 is the third question and the tail holds the last
  // two turns whole.
  EXPECT_EQ(compaction_boundaries(turns, usable()).tail_start, 4u);

  Thread steps = {Message::user("q")};
  extend(steps, tool_step("a", "small"));
  extend(steps, tool_step("b", filler(usable())));
  EXPECT_EQ(compaction_boundaries(steps, usable()).protect_from, 4u);
  // The messages are the question, call a, its result, call b and its result. Pruning spares index
  // 4, the newest result, but the tail has to begin at 3 so that this result keeps its call.
  EXPECT_EQ(compaction_boundaries(steps, usable()).tail_start, 3u);
}

TEST_F(Compacting, PruningComesFirstAndSparesProtectedTools) {
  Thread thread = full_thread(true);
  const Thread skill = tool_step("skill", filler(1500), "", "skill.load");
  // Placed right behind the task, the skill's output is at index 2, among the oldest, and the
  // first ordinary output moves to index 4.
  thread.insert(thread.begin() + 1, skill.begin(), skill.end());
  ASSERT_TRUE(compact_thread_messages(thread, scope));
  // No calls were made, so pruning alone was enough and the model was not asked.
  EXPECT_EQ(call_kinds(), Strings{});
  EXPECT_EQ(thread[2], skill[1]);
  EXPECT_TRUE(is_pruned(thread[4].text()));
  EXPECT_FALSE(is_pruned(thread.back().text()));
  EXPECT_FALSE(compact_thread_messages(thread, scope));
}

TEST_F(Compacting, AReviewedSummaryReplacesTheHeadAndContinuesThePreviousOne) {
  state->set("_thread_summary", "what came before");
  // Each reply names the kind of call that produced it, so the text that ends up in the thread
  // tells that the review's version was taken.
  answer = [](const ChatRequest& call) { return ChatResult{.reply = summary_about(call.task_kind)}; };
  Thread thread = full_thread(false);
  const Message newest = thread.back();
  ASSERT_TRUE(compact_thread_messages(thread, scope, {.announce = true}));

  EXPECT_EQ(thread.front(), summary_message(summary_about("compaction_review")));
  EXPECT_TRUE(thread[1].is_assistant());
  EXPECT_EQ(thread.back(), newest);
  EXPECT_EQ(state->text("_thread_summary"), summary_about("compaction_review"));
  // The stored summary travels in a block of its own ahead of the transcript, so the request keeps
  // it apart from the messages to be summarised.
  const auto sent = calls.get();
  EXPECT_TRUE(
      sent[0].message.starts_with("<trusted-previous-summary>\nwhat came "
                                  "before\n</trusted-previous-summary>\n\n<source-transcript>\n[User]: the task\n"));
  EXPECT_FALSE(sent[0].tools_enabled);
  EXPECT_EQ(sent[1].model_override, "priority");
  EXPECT_EQ(sent[1].effort_override, "none");
  EXPECT_TRUE(contains(deps->console->captured(), "Context compacted: "));
}

TEST_F(Compacting, AnUnsoundSummaryNeverReplacesHistory) {
  const std::string good = summary_about("x");
  // All but the first of these contain the complete good summary. They have to be refused for what
  // stands ahead of it, for how the call ended or for sheer size.
  const ChatResult replies[] = {
      {.reply = "Sure, I will get on with it."},
      {.reply = "```\n" + good},
      {.reply = "## Progress\n" + good},
      {.reply = good, .finish_reason = "length"},
      {.reply = good, .error = true},
      {.reply = good, .interrupted = true},
      {.reply = good, .truncation_kind = gateway::Truncation::stream_dropped},
      {.reply = good + filler(100'000)},
  };
  const Thread original = full_thread(false);
  for (const ChatResult& reply : replies) {
    answer = [&](const ChatRequest&) { return reply; };
    Thread thread = original;
    EXPECT_FALSE(compact_thread_messages(thread, scope));
    EXPECT_TRUE(thread == original) << reply.reply.substr(0, 40);
  }
}

TEST_F(Compacting, AnOversizedTailGoesIntoTheSummaryUnlessACallIsUnanswered) {
  Thread thread = {Message::user("the task")};
  extend(thread, thread_messages_for_turn({.calls = {{.id = "a"}}, .reasoning = "thinking"}));
  extend(thread, tool_step("b", filler(usable())));

  Thread unanswered = thread;
  // Only the call of step c is added, without a result, so the tail cannot be summarised yet.
  unanswered.push_back(tool_step("c", "").front());
  EXPECT_TRUE(compact_thread_messages(unanswered, scope));
  // All six messages remain; what changed is inside them, as with the reasoning that is gone from
  // the first call.
  EXPECT_EQ(unanswered.size(), 6u);
  EXPECT_FALSE(unanswered[1].json().has("reasoning_content"));

  EXPECT_TRUE(compact_thread_messages(thread, scope));
  // With every call answered, even the newest step goes into the summary, which is then the only
  // message.
  EXPECT_EQ(thread, Thread{summary_message(summary_about("the goal"))});
}

TEST_F(Compacting, SlicesFitTheirBudgetAndLoseNothing) {
  Thread head = {summary_message("old"), Message::user(filler(900))};
  extend(head, tool_step("a", "output"));
  const Strings slices = summary_source_chunks(head, 1000, 200);
  ASSERT_GT(slices.size(), 4u);
  for (const std::string& slice : slices) EXPECT_LE(gateway::count_tokens(slice), 200);
  EXPECT_TRUE(slices[0].ends_with("amet\n"));
  // Each line of filler holds the phrase once and ends in one newline, so equal counts mean that
  // no line was lost or doubled between slices.
  EXPECT_EQ(count_of(join(slices, ""), "lorem ipsum dolor sit amet"), count_of(head[1].text(), "\n"));
  EXPECT_FALSE(contains(slices[0], "old"));
  EXPECT_TRUE(contains(slices.back(), "}}\n[Tool shell.exec]: output"));
}

TEST_F(Compacting, FinishedFoldsAreReusedButAnInterruptedOneIsNot) {
  const Thread head = {Message::user(filler(60'000))};
  const SummaryRequest request = summary_request(scope);
  answer = [&](const ChatRequest&) {
    // The request being answered is already in `calls`, so a size of 4 means that the fourth one
    // is cut off.
    if (calls.lock()->size() != 4) return ChatResult{.reply = summary_about("whole")};
    scope.interrupt.set();
    return ChatResult::interruption(summary_about("cut off"));
  };
  EXPECT_FALSE(summarize_head_in_chunks(head, request));

  scope.interrupt.clear();
  EXPECT_EQ(summarize_head_in_chunks(head, request), summary_about("whole"));
  const auto sent = calls.get();
  ASSERT_GE(sent.size(), 6u);
  // The second run starts at index 4 and repeats the message of index 2. The fold made by requests
  // 0 and 1 is thus reused, while the interrupted one starts over from its first request.
  EXPECT_EQ(sent[4].message, sent[2].message);
}

TEST_F(Compacting, AWindowLearnedMidwayCutsTheRestAgainAndNoShortExchangeIsFoldedAlone) {
  const Thread head = {Message::user("Write a long essay."), Message::assistant(filler(100'000))};
  answer = [&](const ChatRequest&) {
    ChatResult result{.reply = summary_about("the essay")};
    // The reply reports a smaller window than the 40'000 noted by the fixture, after the slices
    // were first cut.
    result.budget = Json::object({{"contextWindow", 24'000}});
    return result;
  };
  EXPECT_EQ(summarize_head_in_chunks(head, summary_request(scope)), summary_about("the essay"));
  const auto sent = calls.get();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_THAT(sent[0].message, AllOf(HasSubstr("[User]: Write a long essay."), HasSubstr("lorem ipsum")));
  // The first fold was under way when the window became known, so the bound is checked from the
  // third request on.
  for (size_t i = 2; i < sent.size(); ++i)
    EXPECT_LT(gateway::count_tokens(sent[i].message) + gateway::count_tokens(sent[i].system_prompt), 24'000) << i;
}

TEST_F(Compacting, TheCommandReportsWhatItDidAndSparesTheStateOnFailure) {
  state->set_thread({Message::user("q")});
  EXPECT_EQ(compact_session_context(scope).reason, "not enough message history to compact");

  Thread thread;
  for (int i = 0; i < 5; ++i) extend(thread, {Message::user("q"), Message::assistant(filler(100))});
  state->set_thread(thread);
  // Keeps the fixture's answer aside so that it can be put back for the successful run below.
  const auto working = std::exchange(answer, [](const ChatRequest&) { return ChatResult::failure("down"); });
  EXPECT_EQ(compact_session_context(scope).error, "the context summarizer returned no usable summary");
  EXPECT_EQ(state->thread(), thread);
  answer = [](const ChatRequest&) { return ChatResult::failure("refused", "sensitive_input"); };
  EXPECT_EQ(compact_session_context(scope).error, "the history holds text the secret gate refuses");

  answer = working;
  state->set("_context_live_messages", 10);
  const CompactResult result = compact_session_context(scope);
  EXPECT_TRUE(result.ok && result.changed && result.summary_created);
  // Of ten messages the last two turns stay, which is four, and the summary in front makes five.
  EXPECT_EQ(result.after_messages, 5);
  EXPECT_LT(result.after_tokens, result.before.tokens);
  EXPECT_EQ(state->thread().size(), 5u);
}

TEST(Overflow, IsToldFromOtherErrors) {
  EXPECT_TRUE(is_context_overflow("This model's Maximum Context Length is 8192 tokens"));
  EXPECT_TRUE(is_context_overflow("prompt is too long: 210000 > 200000"));
  // The word "exceeded" alone must not be taken for an overflow.
  EXPECT_FALSE(is_context_overflow("Rate limit exceeded"));
  EXPECT_FALSE(is_context_overflow(""));
}

}  // namespace
}  // namespace qorvane::context
