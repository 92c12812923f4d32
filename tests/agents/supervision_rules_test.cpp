/*
 * Tests the rules behind supervision on plain text and JSON: sorting and splitting tasks, walking
 * the decision tree, reading critic verdicts, summarizing a thread and checking a spec against the
 * request. Model replies are canned strings or small lambdas, so no agent turn runs. Much of the
 * input is deliberately malformed, because replies and user files must be read tolerantly or
 * turned into a named failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/supervision/action_summary.hpp"
#include "agents/supervision/critic.hpp"
#include "agents/supervision/decision_tree.hpp"
#include "agents/supervision/intent_review.hpp"
#include "agents/supervision/task_shape.hpp"
#include "foundation/paths.hpp"

namespace qorvane::agents::supervision {
namespace {

using auto_pilot::Strategy;
using runtime::Message;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// The prompt is ignored, so a test using this checks how a reply is read, not what was asked.
ModelFunction replying(const std::string& reply) {
  return [reply](const std::string&) { return reply; };
}

TEST(AutoPilot, ClassifiesByTheFirstRuleThatHolds) {
  // About 109 characters naming two files. With "Tidy " in front that is enough for parallel_hint.
  // Asked as a question it stays simple at about 122 characters and changes at about 227, so a
  // question needs more text.
  const std::string two_files = "the parser in src/parse.py and the printer in src/print.py " + repeat("carefully ", 5);
  const std::pair<std::string, Strategy> cases[] = {
      {"  ", Strategy::simple},
      {"tail the log until it says ready", Strategy::monitor},
      {"wait for the server to print its port", Strategy::monitor},
      {"I was watching a film", Strategy::simple},
      {"First create the schema, then update the loader", Strategy::pipeline_hint},
      {"first fix it then fix it again", Strategy::simple},
      {"Tidy " + two_files, Strategy::parallel_hint},
      {"Can you tidy " + two_files, Strategy::simple},
      {"Can you tidy " + two_files + repeat("really ", 15), Strategy::parallel_hint},
  };
  for (const auto& [task, strategy] : cases) EXPECT_EQ(auto_pilot::classify_task(task, false), strategy) << task;
  // The second argument overrides the wording: tailing a log would otherwise count as monitoring.
  EXPECT_EQ(auto_pilot::classify_task("tail the log", true), Strategy::pipeline);
}

TEST(AutoPilot, SplitsByWording) {
  // The bare "test" is dropped as a subtask, while the parts on either side of it stay.
  EXPECT_THAT(auto_pilot::split_by_wording("Create the schema, then test; update the loader", Strategy::pipeline_hint),
              ElementsAre("Create the schema", "update the loader"));
  // Nine parts are cut to six.
  EXPECT_EQ(auto_pilot::split_by_wording(repeat("rewrite one more file and ", 9), Strategy::parallel_hint).size(), 6);
  // Once "test" is dropped a single part is left, and that counts as no split, so the list is
  // empty rather than holding one entry.
  EXPECT_THAT(auto_pilot::split_by_wording("rewrite one more file and test", Strategy::parallel_hint), ElementsAre());
}

TEST(AutoPilot, ReadsLooselyWrittenSubtaskLists) {
  // The reader has to pass over a [1] before or after the real list, accept a trailing comma and
  // single quotes, and fall back to quoted phrases when there are no brackets.
  for (const char* reply : {"[1]\n```json\n[\"read it\", \"fix it\",]\n```", "['read it', 'fix it']",
                            "[\"read it\", \"fix it\"] as in [1]", "Do \"read it\", \"fix it\"."}) {
    EXPECT_THAT(auto_pilot::parse_subtask_json(reply), ElementsAre("read it", "fix it")) << reply;
  }
  // One quoted phrase is not taken for a list.
  EXPECT_THAT(auto_pilot::parse_subtask_json("Just \"read it\"."), ElementsAre());
}

TEST(DecisionTree, FollowsAPathUpToItsFirstWrongStep) {
  const auto reached = [](const Strings& ids) { return path_label(load_task_tree().walk(ids, {"scout"})); };
  EXPECT_EQ(reached({"refactor", "in-place"}), "Refactor → Restructure in place");
  // The walk stops at "one-off", which is no child of "refactor", and does not resume at the valid
  // "in-place" behind it.
  EXPECT_EQ(reached({"refactor", "one-off", "in-place"}), "Refactor");
  EXPECT_EQ(reached({"kind", "refactor"}), "");
}

TEST(DecisionTree, ToleratesWhatAUserWrites) {
  // The tree has three oddities: "half" gives its children as a string and so counts as a leaf,
  // "secret" names its audience in one comma-separated string, and "secret" is its own child.
  const DecisionTree tree(Json::parse(R"({"root": "top", "nodes": {
      "top": {"question": "Which?", "children": ["half", "secret"]},
      "half": {"choice": "a leaf after all", "question": "Only one?", "children": "top"},
      "secret": {"applies_to": "ada, Bob", "question": "Again?", "children": ["secret", "half"]}}})"));
  EXPECT_THAT(tree.render_questions({"eve"}, "branch_path"), EndsWith("\nQ: Which?\n  -> \"half\": a leaf after all"));
  // "half" ends the path, so the "top" after it is ignored, and a leaf without guidance gets a
  // stock sentence.
  EXPECT_EQ(render_path(tree.walk({"half", "top"}, {"eve"}), "t"),
            "<t path=\"half\">\nNo further guidance for this path; work the way it implies.\n</t>");
  EXPECT_EQ(tree.walk({"secret"}, {"eve"}).size(), 0);
  // The agent matches by any of its names and regardless of case. The loop through "secret" is cut
  // at eight steps, for walking here and for rendering below; without that limit rendering would
  // not end.
  EXPECT_EQ(tree.walk(Strings(20, "secret"), {"a7", "bob"}).size(), 8);
  EXPECT_EQ(count_of(tree.render_questions({"ada"}, "branch_path"), "Again?"), 8);
}

TEST(DecisionTree, NeverReplacesTheUsersFile) {
  const Path file = foundation::active_home() / "branches.json";
  write_default_tree();
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  // The second write must leave the damaged file alone. Loading it then gives a tree without
  // questions instead of an error.
  write_bytes(file, "{ broken");
  write_default_tree();
  EXPECT_EQ(load_task_tree().render_questions({"scout"}, "branch_path"), "");
}

TEST(Critic, ReadsVerdicts) {
  const auto assess = [](const std::string& reply) { return critic::assess("goal", "actions", "", replying(reply)); };
  // Scores snap to a band: 80 reads as 90, 60 as 70, and 59.4, just below that edge, as 50.
  // Out-of-range numbers go to the end bands, a quoted number is accepted, and an unusable value
  // counts as 90, so it raises no alarm.
  const std::pair<const char*, int> scores[] = {{"80", 90}, {"60", 70},     {"59.4", 50}, {"1e99", 90},
                                                {"-5", 10}, {"\"30\"", 30}, {"[]", 90}};
  for (const auto& [score, band] : scores) {
    EXPECT_EQ(assess(fmt::format("```json\n{{\"score\": {}}}\n```", score)).value->score, band) << score;
  }
  // A score equal to the threshold is still on track.
  EXPECT_FALSE(assess(R"({"score": 50})").value->is_off_track(50));
  // An explicit "No" outweighs the high score, and the object is found between the surrounding
  // words.
  EXPECT_TRUE(assess(R"(Well: {"score": 90, "on_track": "No"} is my view)").value->is_off_track(50));
  EXPECT_FALSE(assess(R"({"user_report": {"kind": "gossip", "text": "x"}})").value->user_report);
  // "[1]" is valid JSON but no object, so it fails like the broken texts. A missing model is a
  // different failure, llm_error.
  for (const char* nonsense : {"", "[1]", "} {", "{\"score\":"}) EXPECT_EQ(assess(nonsense).failure, "parse_error");
  EXPECT_EQ(critic::assess("goal", "actions", "", ModelFunction()).failure, "llm_error");
}

TEST(Critic, RunsWithoutAGuidanceFileThatItCannotUse) {
  const auto build = [](const char* file) { return critic::build_system_prompt("balanced", file, current_dir()); };
  write_bytes("good.md", " Mind the tests.\n");
  write_bytes("long.md", std::string(12001, 'x'));
  // Nothing but spaces, so its text would be empty once trimmed; it has to be refused for its size
  // in bytes.
  write_bytes("huge.md", std::string(65537, ' '));
  EXPECT_THAT(build("good.md").text, HasSubstr("<user_critic_guidance>\nMind the tests.\n</user_critic_guidance>"));
  const std::pair<const char*, const char*> errors[] = {{"long.md", "file has too much text (12001 characters"},
                                                        {"huge.md", "file is too large (65537 bytes"},
                                                        {".", "not a regular file: "},
                                                        {"gone.md", "gone.md: "}};
  for (const auto& [file, error] : errors) {
    EXPECT_THAT(build(file).file_error, StartsWith(error));
    // An unusable file leaves the prompt exactly as it is with no file named.
    EXPECT_EQ(build(file).text, build("").text);
  }
}

TEST(ActionSummary, TakesUpAtTheAnchorAndDropsTheOldestToFit) {
  // Messages 0 to 19 are long filler, 20 is the anchor and 21 the tool call. The step numbers in
  // the summary are these indexes.
  runtime::Thread thread(20, Message::user(repeat("word ", 100)));
  thread.push_back(Message::user("judged  already"));
  thread.emplace_back(Json::parse(R"({"role": "assistant", "tool_calls": [
      {"function": {"name": "read", "arguments": "{\"limit\": 5, \"path\": \"a.py\", \"other\": 1}"}}]})"));

  // Runs of spaces collapse, and the call shows path before limit and leaves out the argument
  // "other".
  EXPECT_EQ(summarize_actions(thread, 4000, thread[20].id()),
            "[anchor: earlier action] user: judged already\n[step 21] assistant: [calls: read(path=a.py, limit=5)]");
  EXPECT_THAT(summarize_actions(thread, 4000), StartsWith("[step 8] user: word"));
  // The id of a message that was never in the thread, as when the anchor has been compacted away.
  const uint64_t compacted_away = Message::user("").id();
  // The 19 omitted steps are 0 to 18, so the kept text starts at step 19.
  EXPECT_THAT(summarize_actions(thread, 250, compacted_away),
              StartsWith("[... 19 earlier step(s) omitted for length ...]\n[step 19] user: word"));
}

TEST(Intent, KeepsOnlyRequirementsThatQuoteTheRequest) {
  // Quotes match regardless of case and spacing, so "ADD a csv export" fits across the line break.
  // "in Rust" is not in the request, and "API" is, but is too short to count; these are the two
  // dropped. A repeated R1 becomes R1_2, and the third entry, having no id, becomes R3.
  const Json reply = Json::parse(R"({"goal": "Export  it", "out_of_scope": ["PDF", "", "PDF"], "requirements": [
      {"id": "R1", "text": "CSV", "anchor": "ADD a csv export"}, {"id": "R1", "text": "Keep", "anchor": "keep the API"},
      {"text": "Fast", "anchor": "it fast"}, {"text": "Short", "anchor": "API"}, {"text": "Made up", "anchor": "in Rust"}],
      "assumptions": [{"text": "UTF-8", "risk": "HIGH"}, {"text": "Commas"}]})");
  const intent::Spec spec = intent::validate_spec(reply, "Add a CSV\nexport, keep the API, make it fast");
  EXPECT_EQ(spec.dropped_anchors, 2);
  // Of the assumptions, the contract lists the one marked high risk and leaves out "Commas", which
  // has no risk given.
  EXPECT_EQ(intent::to_contract_text(spec), R"(Goal: Export it
  R1. CSV   ("ADD a csv export")
  R1_2. Keep   ("keep the API")
  R3. Fast   ("it fast")
Out of scope: PDF
Unconfirmed assumptions: UTF-8)");
}

TEST(Intent, AFailedRoundKeepsTheSpecOfTheRoundBefore) {
  Strings asked;
  const auto model = [&](const std::string& message) {
    asked.push_back(message);
    return asked.size() == 1 ? R"({"goal": "first"})" : "sorry";
  };
  // Four rounds are allowed, but the unreadable second reply ends the loop, so the model is asked
  // exactly twice.
  EXPECT_EQ(intent::build_spec("the task", model, 4, "").value->goal, "first");
  EXPECT_THAT(asked, ElementsAre(EndsWith("the task\n\nRound 1. Return the JSON object now."),
                                 HasSubstr("SPEC SO FAR:\n{\n \"goal\": \"first\",")));
}

TEST(Intent, ACorrectionNamesStepsAndFiles) {
  // The claim of being aligned loses to the listed divergence. Void steps are read from numbers or
  // numeric strings, then sorted and stripped of duplicates, so 4, "3", 4, "x" gives 3, 4. The
  // divergence without a "what" is skipped.
  const auto model = replying(R"({"severity": "SCOPE_ERROR", "aligned": true, "void_steps": [4, "3", 4, "x"],
      "divergences": [{"req_id": "R1", "steps": [4, 3], "what": "wrote PDF", "why": "CSV was asked"}, {"why": "?"}],
      "missing": ["R2"]})");
  const intent::Comparison comparison = *intent::compare({.goal = "Export"}, "actions", model).value;
  EXPECT_FALSE(comparison.aligned);
  EXPECT_THAT(intent::render_correction(comparison, {.added = {"a.pdf"}, .deleted = {"b", "c"}}),
              StartsWith(R"(<intent_correction severity="scope_error">
- [R1] wrote PDF at steps 3, 4 — CSV was asked
- not yet addressed: R2
Steps considered void: 3, 4
Files touched since the checkpoint (nothing has been reverted; `/undo` would not remove newly created files) — added: a.pdf; deleted: b, c
Next: Reconcile with the agreed reading before continuing.
)"));
}

}  // namespace
}  // namespace qorvane::agents::supervision
