#include "engine/turn.hpp"

#include "engine/stop_rules.hpp"
#include "runtime/agents.hpp"
#include "runtime/inbox.hpp"
#include "runtime/short_memory.hpp"
#include "runtime/turn_signals.hpp"
#include "support/sandbox.hpp"
#include "support/scripted_turn.hpp"

namespace qorvane::engine {
namespace {

using namespace test;
using foundation::set_runtime_config;
using gateway::ChatResult;
using gateway::Truncation;
using runtime::tool_ok;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class Turns : public ScriptedTurn {
 protected:
  runtime::AgentPtr become_primary() {
    options.agent_id = "primary";
    return runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  }
};

ChatResult dropped_stream() {
  return {.reply = "link down", .error = true, .error_code = "upstream_timeout", .error_retryable = true};
}

ChatResult cut_off(Truncation kind, ChatResult reply = says("part", "length")) {
  reply.truncation_kind = kind;
  return reply;
}

TEST_F(Turns, AnAnswerEndsTheTurnAndACompletionEndsTheTask) {
  add_tool("task.complete", tool_ok("ok", {{"_task_complete", true}, {"summary", "All fixed."}}));
  const TurnResult answered = run({says("It is 4.")});
  EXPECT_EQ(answered.exit_reason, ExitReason::end_turn);
  EXPECT_EQ(answered.task_status(), TaskStatus::ended);
  EXPECT_TRUE(answered.history_recorded);

  ChatResult completing = call("task.complete");
  completing.reply = "Wrapping up";
  const TurnResult completed = run({completing}, "fix it");
  EXPECT_EQ(completed.task_status(), TaskStatus::completed);
  EXPECT_EQ(completed.msg, "Wrapping up\n\nAll fixed.");
  EXPECT_THAT(shown(), HasSubstr("· Wrapping up\n"));
  EXPECT_THAT(thread_text(requests.back()), HasSubstr("do it\nIt is 4.\nfix it"));
  Strings kinds;
  for (const Json& message : options.chat_history->tail(3)) kinds.push_back(message["message_kind"].str_or("tool"));
  EXPECT_THAT(kinds, ElementsAre("intermediate", "tool", "final"));
}

TEST_F(Turns, ASecretIsRefusedBeforeAnythingIsRecorded) {
  const TurnResult result = run({}, "my password is hunter2-" + std::string("Xk29fJq0"));
  EXPECT_EQ(result.exit_reason, ExitReason::sensitive_input);
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(path_exists(".qorvane/events.jsonl"));
}

TEST_F(Turns, WaitingForAWorkingChildDoesNotSpendTheBudget) {
  become_primary();
  const runtime::AgentPtr child = runtime::register_agent({.name = "kid", .depth = 1, .parent_id = "primary"});
  runtime::set_guarded(child->status, runtime::AgentStatus::running);
  add_tool("agent.wait", tool_ok("still running"));
  add_tool("think", tool_ok("noted"));
  options.max_loops_override = 2;
  EXPECT_EQ(run({call("agent.wait"), call("agent.wait"), calls({{"agent.wait"}, {"think"}})}).exit_reason,
            ExitReason::max_loops_wrapup);
  ASSERT_EQ(requests.size(), 4);
  EXPECT_TRUE(requests.back().allowed_tool_names->empty());

  // With no child at work a wait waits for nothing, and a model that keeps at it must still run out of steps.
  runtime::set_guarded(child->status, runtime::AgentStatus::done);
  requests.clear();
  EXPECT_EQ(run({call("agent.wait"), says("Done waiting.")}).exit_reason, ExitReason::max_loops_wrapup);
  ASSERT_EQ(requests.size(), 2);
  EXPECT_TRUE(requests.back().allowed_tool_names->empty());
}

TEST_F(Turns, ACallOnTheLastStepIsNotRunAndTheLimitIsTheError) {
  int ran = 0;
  add_tool("think", [&](const Json&, runtime::ToolCtx&) { return ++ran, tool_ok("noted"); });
  options.max_loops_override = 2;
  const TurnResult result = run({call("think"), call("think")});
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(result.exit_reason, ExitReason::max_loops);
  EXPECT_EQ(result.state->text("_last_error"), "step limit reached (2)");
  EXPECT_THAT(result.state->thread().back().text(), HasSubstr("Not run: the turn reached its step limit"));
  EXPECT_THAT(result.msg, HasSubstr("Use /continue to resume."));
}

TEST_F(Turns, ASingleStepKeepsItsToolsAndPausesInStepMode) {
  add_tool("think", tool_ok("noted"));
  options.max_loops_override = 1;
  options.step_mode = true;
  const TurnResult result = run({call("think")});
  EXPECT_THAT(*requests.front().allowed_tool_names, ElementsAre("think"));
  EXPECT_EQ(result.exit_reason, ExitReason::max_loops);
  EXPECT_THAT(result.msg, testing::StartsWith("STEP paused"));
  EXPECT_THAT(shown(), Not(HasSubstr("Turn limit")));
}

TEST_F(Turns, ALineTypedAsTheModelFinishesGetsAnotherStep) {
  on_request = [](size_t step) {
    if (step > 1) return;
    runtime::get_user_message_queue()->push("/evolve a linter");
    runtime::get_user_message_queue()->push("and the docs");
  };
  EXPECT_EQ(run({says("First."), says("Second.")}).msg, "First.\n\nSecond.");
  EXPECT_THAT(thread_text(requests.back()), HasSubstr("[Supplementary instruction from user]: and the docs"));
  EXPECT_THAT(thread_text(requests.back()), Not(HasSubstr("/evolve")));
}

TEST_F(Turns, InboxMessagesAreKeptUntilARequestThatCarriedThemSucceeded) {
  const auto agent = become_primary();
  runtime::send_to_agent("primary", Json::object({{"kind", "child-done"}, {"from", "AI-7"}, {"summary", "found it"}}));
  EXPECT_EQ(run({ChatResult::interruption()}).exit_reason, ExitReason::interrupted);
  EXPECT_THAT(shown(), HasSubstr("Stopped while the model was answering."));
  EXPECT_EQ(agent->inbox.size(), 1);

  add_tool("think", tool_ok("noted"));
  requests.clear();
  run({dropped_stream(), says(""), call("think")});
  ASSERT_EQ(requests.size(), 4);
  for (size_t step = 0; step < 4; ++step) EXPECT_EQ(contains(requests[step].message, "found it"), step < 3) << step;
  EXPECT_TRUE(agent->inbox.empty());
}

TEST_F(Turns, AnAbortEndsTheTurnAndTokensAreChargedToTheAgent) {
  const auto agent = become_primary();
  add_tool("think", tool_ok("noted"));
  on_request = [&](size_t) { agent->abort_event.set(); };
  ChatResult thought = call("think");
  thought.billing = Json::object({{"promptTokens", 30}, {"completionTokens", 12}});
  const TurnResult result = run({thought});
  EXPECT_EQ(result.exit_reason, ExitReason::aborted);
  EXPECT_EQ(agent->state->text("lastReply"), "(aborted by control plane)");
  EXPECT_EQ(agent->usage_tokens, 42);
}

TEST_F(Turns, AFailedTurnIsClosedWithItsOwnError) {
  run({ChatResult::failure("quota [used] up")}, "first question");
  const TurnResult result = run({dropped_stream(), dropped_stream(), dropped_stream()}, "second  question");
  EXPECT_EQ(result.exit_reason, ExitReason::backend_error);
  EXPECT_EQ(requests.size(), 4);
  EXPECT_THAT(shown(), HasSubstr("(connection to the model dropped — retrying 2/2)\nlink down\n"));
  EXPECT_THAT(shown(), HasSubstr("Your question was not answered (backend error). “second question…”"));
  const Json note = options.chat_history->last();
  EXPECT_EQ(note["message_kind"], "turn_failed");
  EXPECT_THAT(note["content"].str(), HasSubstr("without an answer: backend error. link down The question above"));
  EXPECT_EQ(result.state->thread().back().text(), note["content"].str());
  EXPECT_EQ(describe_exit_reason(result), "Agent loop did not complete: backend error");
}

TEST_F(Turns, AnOverflowIsCompactedTwiceAtMost) {
  const ChatResult overflow = ChatResult::failure("maximum context length is 8192 tokens");
  run({overflow});
  EXPECT_EQ(requests.size(), 1) << "a short thread has nothing to compact";
  run({says("One.")});
  requests.clear();
  EXPECT_EQ(run({overflow, overflow, overflow}).exit_reason, ExitReason::backend_error);
  EXPECT_EQ(requests.size(), 3);
  EXPECT_THAT(shown(), HasSubstr("(context overflow persists after 2 compaction rounds — giving up)"));
}

TEST_F(Turns, CutOffRepliesCapWritesAndStopTheTurnOnlyWithoutProgress) {
  add_tool("fs.write", tool_ok("written"));
  const ChatResult long_write = call("fs.write", {{"path", "a"}, {"content", repeat("x\n", 200)}});
  const ChatResult cut_write = cut_off(Truncation::tool_args, long_write);
  EXPECT_TRUE(run({cut_write, cut_write, cut_write, cut_write}).success());
  EXPECT_THAT(notes(), HasSubstr("Write at most 400 lines per call"));

  const ChatResult cut = cut_off(Truncation::output);
  const TurnResult result = run({cut, cut, cut});
  EXPECT_EQ(result.exit_reason, ExitReason::silent_failure);
  EXPECT_EQ(result.state->integer("_max_write_lines"), 150);
  EXPECT_THAT(shown(), HasSubstr("⚠ Response cut off 3 consecutive times (output) - even with maximum output budget"));
}

TEST_F(Turns, TheWriteCapHoldsUntilAWriteWithinItHasRun) {
  Strings written;
  add_tool("think", tool_ok("noted"));
  add_tool("fs.write", [&](const Json& args, runtime::ToolCtx&) {
    written.push_back(args["path"].str());
    return tool_ok("written");
  });
  const auto write = [](const char* path, int lines) {
    return call("fs.write", {{"path", path}, {"content", repeat("x\n", lines - 1) + "x"}});
  };
  // The cut-off reply's own small write does not lift the cap it set.
  ChatResult cut = cut_off(Truncation::output, write("a", 10));
  run({cut, call("think"), write("big", 500), write("b", 400), write("after", 500)});
  EXPECT_THAT(written, ElementsAre("a", "b", "after"));
  EXPECT_FALSE(options.state->has("_max_write_lines"));
  EXPECT_THAT(thread_text(requests[3]), HasSubstr("Rejected: 500 lines written in one"));
  // The note that announced the cap goes with it.
  EXPECT_THAT(thread_text(requests[3]), HasSubstr(runtime::write_cap_note));
  EXPECT_THAT(thread_text(requests[4]), Not(HasSubstr(runtime::write_cap_note)));
}

TEST_F(Turns, RepeatedOutputEndsTheTurnOnlyUnderTheInterruptPolicy) {
  add_tool("probe.status", tool_ok("nothing has changed"));
  std::deque<ChatResult> probes;
  for (const char* target : {"a", "b", "c", "d", "e", "f"}) probes.push_back(call("probe.status", {{"of", target}}));
  EXPECT_TRUE(run(probes).success());
  EXPECT_EQ(count_of(shown(), "Monitoring is advisory; consider changing strategy."), 1);

  set_runtime_config("repetition_policy", "interrupt");
  requests.clear();
  EXPECT_EQ(run(probes).exit_reason, ExitReason::repetition);
  EXPECT_EQ(requests.size(), 5);
}

TEST_F(Turns, AReplyThatNeitherActsNorFinishesIsNudged) {
  EXPECT_TRUE(run({says("a", "other"), says("b", "other"), says("c", "other"), says("d", "other")}).success());
  EXPECT_EQ(count_of(notes(), "Turn ended with no tool call"), 2);
  EXPECT_EQ(count_of(shown(), "The model has ended 3 turns without a tool call"), 1);
  const TurnResult filtered = run({says("no", "content_filter")});
  EXPECT_EQ(filtered.exit_reason, ExitReason::provider_error);
  EXPECT_EQ(filtered.state->text("_last_error"), "Provider stopped the response: content_filter.");
  EXPECT_THAT(shown(), HasSubstr("Provider stopped the response: content_filter."));
}

TEST_F(Turns, AnAgentWhoseDirectoryIsGoneMovesOnce) {
  add_tool("think", tool_ok("noted"));
  options.state->set("cwd", (sandbox() / "worktree").string());
  run({call("think")});
  EXPECT_EQ(options.state->text("cwd"), current_dir().string());
  EXPECT_EQ(journal_records("cwd_recovered").size(), 1);
  EXPECT_THAT(requests.front().message, HasSubstr("worktree no longer exists"));
}

TEST_F(Turns, EnforcedRedactionCoversEveryPartOfTheRequest) {
  run({says("Write to ada@example.com.")});
  set_runtime_config("redact_enforce", true);
  run({}, "to whom?");
  const gateway::ChatRequest& request = requests.back();
  EXPECT_THAT(request.history.dump(), HasSubstr("<EMAIL>"));
  EXPECT_THAT(request.history.dump() + request.message + thread_text(request), Not(HasSubstr("ada@")));
  EXPECT_THAT(runtime::thread_to_json(options.state->thread()).dump(), HasSubstr("ada@"));
}

TEST_F(Turns, ExtensionsHearOfATurnThatACallbackThrowsThrough) {
  Strings heard;
  seams().emit_event = [&](std::string_view event, const Json&) { heard.emplace_back(event); };
  options.events_cb = [](const runtime::LoopEvents&) { throw Error("the editor has gone"); };
  EXPECT_THROW(run({says("Hello.")}), Error);
  EXPECT_THAT(heard, ElementsAre("turn.start", "assistant.reply", "turn.end"));
}

TEST_F(Turns, ObserversAddToThePromptAndTheThreadAndCannotFailTheTurn) {
  struct Watcher : TurnObserver {
    void before_prompt(Turn&, const Step&, PromptParts& parts) override { parts.critic_hook = "<reminders/>"; }
    Strings before_request(Turn&, const Step&) override { return {"<progress_check/>"}; }
    void after_turn(Turn&, const TurnResult&) override { throw Error("broken"); }
  };
  seams().observers.emplace_back([](Turn&) { return std::make_unique<Watcher>(); });
  const TurnResult result = run({});
  EXPECT_TRUE(result.success());
  EXPECT_THAT(requests.front().system_prompt, HasSubstr("</harness_state_notes>\n\n<reminders/>"));
  EXPECT_EQ((*requests.front().messages.back())["content"], "<progress_check/>");
  EXPECT_EQ(result.state->thread().at(1).text(), "<progress_check/>");
}

TEST(AdaptiveLoopDelay, IsShortOnHealthyStepsAndBacksOffAfterFailures) {
  EXPECT_EQ(adaptive_loop_delay(500ms, false), 250ms);
  EXPECT_EQ(adaptive_loop_delay(-1s, false), 0s);
  EXPECT_EQ(adaptive_loop_delay(200ms, true, 1), 1600ms);
  EXPECT_EQ(adaptive_loop_delay(200ms, true, 7), 4s);
  EXPECT_EQ(adaptive_loop_delay(200ms, false, 0, true), 1s);
}

TEST(HarvestAgentReply, FallsBackFromTheLastReplyToTheMessageToTheHistory) {
  const auto history = runtime::ChatHistory::create({Json::object({{"role", "assistant"}, {"content", "prose"}}),
                                                     Json::object({{"role", "assistant"}, {"content", " "}})});
  const TurnResult result{.msg = "done", .state = runtime::AgentState::create(Json::object({{"lastReply", "  "}}))};
  EXPECT_EQ(harvest_agent_reply(&result, *history), "done");
  EXPECT_EQ(harvest_agent_reply(nullptr, *history), "prose");
}

}  // namespace
}  // namespace qorvane::engine
