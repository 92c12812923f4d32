/*
 * Exercises the editing model behind the studio screen: text becomes a ZrtSession, builder lines
 * or outline rows change it, and run events mark its tasks. Saved text is the main yardstick, so
 * many checks compare what session_to_zrt returns instead of walking the nodes. Outline rows and
 * the step map point into the session they were made from, so that session has to stay alive while
 * they are in use. Refused edits and failed loads come back as messages, whereas a failed step
 * binding throws.
 */
#include <gmock/gmock.h>

#include "base/files.hpp"
#include "support/sandbox.hpp"
#include "workflow/studio/session.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::studio {
namespace {

using ::testing::ElementsAre;

// The round trip compares this text byte for byte, so its layout matters as much as its grammar:
// two spaces per level, a blank line after the closing boundary, and an empty agent's braces on
// two rows. Other spacing might still parse, but the first test would fail.
constexpr std::string_view every_construct =
    "@line [in(topic: string, depth?: number = 2), out(report: string)]\n"
    "\n"
    "#planner# {\n"
    "  -> Outline the topic\n"
    "}\n"
    "-> A top-level task\n"
    "//\n"
    "  #a@m:high# {\n"
    "    -> Write part one\n"
    "  }\n"
    "  #b# {\n"
    "  }\n"
    "//\n"
    "\n"
    "(prompts/review.md)#report# [in(draft: string = $input.topic), out(summary?: string)] {\n"
    "  -> Read $self.draft and $input.topic\n"
    "  -> Summarise\n"
    "  #editor:low# {\n"
    "    -> Polish\n"
    "    #proof# {\n"
    "    }\n"
    "  }\n"
    "}\n";

/// The text the screen shows for a refused edit; none for one that was made.
std::optional<std::string> refusal(const Outcome& edit) { return edit ? std::nullopt : std::optional(edit.message); }

// A failed load is recorded as a test failure and yields an empty session, so the calling test
// runs on; later mismatches there may just follow from the first.
ZrtSession loaded(std::string_view source) {
  LoadedSession result = load_zrt_text(source);
  EXPECT_EQ(result.error, "");
  return result.session ? std::move(*result.session) : ZrtSession();
}

// Lines share one session and their order counts, because a bare line goes to whichever agent is
// current by then.
ZrtSession built(std::initializer_list<std::string_view> lines) {
  ZrtSession session;
  for (std::string_view line : lines) EXPECT_EQ(refusal(apply_builder_line(session, line)), std::nullopt) << line;
  return session;
}

TEST(StudioSession, SavedTextParsesBackToTheSameSessionAndTree) {
  const ZrtSession session = loaded(every_construct);
  EXPECT_EQ(session_to_zrt(session), every_construct);
  EXPECT_EQ(zrt::parse(session_to_zrt(session)), zrt::parse(every_construct));
  EXPECT_EQ(session_to_zrt(loaded(session_to_zrt(session))), every_construct);
  // The last agent after loading is the last one at top level, not #proof#, which is nested deeper
  // but comes later in the text.
  EXPECT_EQ(session.last_agent->name, "report");
  EXPECT_FALSE(session.parallel_open);
  EXPECT_THAT(validate_session(session), ElementsAre());

  // An "@line" without named parameters is dropped, and an empty session is one line feed.
  EXPECT_EQ(session_to_zrt(loaded("@line []\n#a# {\n}\n")), "#a# {\n}\n");
  EXPECT_EQ(session_to_zrt(ZrtSession()), "\n");
  EXPECT_THAT(validate_session(ZrtSession()), ElementsAre("Workflow is empty"));
}

// A session writes an agent's tasks ahead of its sub-agents, so a body such as task, sub-agent,
// task would come back reordered. Loading refuses it and hands out no session that could be saved
// over the source.
TEST(StudioSession, BodiesThatWouldChangeOrderOrShapeAreRefused) {
  const struct {
    std::string_view source, error;
  } cases[] = {
      {"#lead# {\n  -> first\n  #helper# {\n    -> help\n  }\n  -> last\n}\n",
       "Tasks after a sub-agent inside #lead# are not editable in Workflow Studio yet; the source was not modified"},
      {"#lead# { -> one ```note``` }",
       "Comment blocks are not editable in Workflow Studio yet; the source was not modified"},
      {"#lead# { // #a# { -> x } // }",
       "Nested parallel block inside #lead# is not editable in Workflow Studio yet; the source was not modified"},
      {"// -> loose // ", "Parallel blocks containing non-Agent nodes are not editable"},
  };
  for (const auto& one : cases) {
    const LoadedSession result = load_zrt_text(one.source);
    EXPECT_FALSE(result.session) << one.source;
    EXPECT_EQ(result.error, one.error);
  }
  EXPECT_THAT(load_zrt_text("#a# {").error, ::testing::StartsWith("Parse error: "));
}

TEST(StudioSession, LoadingAFileNeverWritesIt) {
  // The task after #kid# makes this load fail, so the check covers the refusal path.
  const std::string source = "#lead# {\n  -> a\n  #kid# {\n  }\n  -> b\n}\n";
  const Path file = test::put_file("mixed.zrt", source);
  const FileStamp before = *file_stamp(file);
  EXPECT_FALSE(load_zrt_file(file.string()).session);
  EXPECT_EQ(read_bytes(file), source);
  EXPECT_EQ(*file_stamp(file), before);
  EXPECT_THAT(load_zrt_file("missing.zrt").error, ::testing::HasSubstr("No such file"));
}

TEST(StudioSession, BuilderLinesEditTheSession) {
  // Insert positions count from 1 and are clamped. From Outline, Draft: [1] puts First in front,
  // [0] puts Zeroth before that, and [99] appends Last. Then [2]-x> turns First into Replaced, and
  // [4]-x> with no text deletes Draft. A target that is wholly #name# makes a sub-agent, but
  // "#extra# and more" is a task. The lone "->" becomes a task of #helper# with that very text.
  ZrtSession session =
      built({"#planner#", "-> Outline", "Draft", "-> #helper#", "check", "#planner#[1]->First", "#planner#[0]->Zeroth",
             "#planner#[99]->Last", "#planner#[2]-x>Replaced", "#planner#[4]-x>", "#planner#->#extra#",
             "#planner#->#extra# and more", "#planner#/#helper#->#deep#", "#planner#/#helper#->  a path task  ", "->",
             "//", "#par#", "//"});
  EXPECT_EQ(session_to_zrt(session),
            "#planner# {\n"
            "  -> Zeroth\n"
            "  -> Replaced\n"
            "  -> Outline\n"
            "  -> Last\n"
            "  -> #extra# and more\n"
            "  #helper# {\n"
            "    -> check\n"
            "    -> a path task\n"
            "    -> ->\n"
            "    #deep# {\n"
            "    }\n"
            "  }\n"
            "  #extra# {\n"
            "  }\n"
            "}\n"
            "//\n"
            "  #par# {\n"
            "  }\n"
            "//\n"
            "\n");
  EXPECT_EQ(session.last_agent->name, "par");

  // Replacing and deleting check the index strictly, unlike inserting: 0 and 6 are both refused
  // for five tasks. The session is the one built above, so the expected count depends on those
  // lines.
  const struct {
    std::string_view line, error;
  } refusals[] = {
      {"#planner#[0]-x>", "Index 0 out of range (agent has 5 tasks)"},
      {"#planner#[6]-x>new", "Index 6 out of range (agent has 5 tasks)"},
      {"#nobody#[1]->x", "Agent 'nobody' not found"},
      {"#planner#[1]->   ", "Task text cannot be empty"},
      {"# planner #/#helper#->x", "Path '# planner #/#helper#' not found"},
      {"#planner#/#helper#->#deep#", "'deep' already exists under #helper#"},
      {"#planner#/#helper#->", "Specify a task or #sub-agent# after ->"},
      {"#planner#->#helper#", "Agent 'helper' already exists under #planner#"},
      {"#planner#", "Agent 'planner' already exists at top level"},
  };
  for (const auto& one : refusals) EXPECT_EQ(refusal(apply_builder_line(session, one.line)), one.error) << one.line;
  // Spaces inside the marks are trimmed for a single name, though the same spelling within a path
  // was refused above.
  EXPECT_EQ(refusal(apply_builder_line(session, "# planner #->trimmed")), std::nullopt);

  ZrtSession empty;
  EXPECT_EQ(refusal(apply_builder_line(empty, "plain text")), "Create an #agent# first");
  EXPECT_EQ(refusal(apply_builder_line(empty, "-> #kid#")), "Create a parent #agent# first");
  // A blank line is accepted as an edit that does nothing, so the session is still empty
  // afterwards.
  EXPECT_EQ(refusal(apply_builder_line(empty, "   ")), std::nullopt);
  EXPECT_TRUE(empty.nodes.empty());
}

TEST(StudioSession, OutlineRowsFollowNestingAndCollapse) {
  ZrtSession session = loaded("#a# {\n  -> one\n  #b# {\n    -> two\n  }\n}\n//\n  #c# {\n  }\n//\n\n-> loose\n");
  const auto rows = outline_rows(session);
  Strings shape;
  for (const OutlineRow& row : rows) {
    const std::string what = row.agent  ? row.agent->name
                             : row.task ? row.task->text
                                        : (row.separator->kind == SeparatorKind::parallel ? "//" : "end");
    shape.push_back(std::to_string(row.depth) + " " + what + (row.parent ? " <" + row.parent->name : ""));
  }
  EXPECT_THAT(shape, ElementsAre("0 a", "1 one <a", "1 b <a", "2 two <b", "0 //", "0 c", "0 end", "0 loose"));
  // Collapsing #a# hides one, #b# and two, its nested descendants included: 8 rows become 5.
  EXPECT_EQ(outline_rows(session, {rows[0].key()}).size(), 5U);

  const ZrtSession copy = session.clone();
  EXPECT_EQ(session_to_zrt(copy), session_to_zrt(session));
  EXPECT_NE(outline_rows(copy)[0].key(), rows[0].key());
  // Node 2 is #c#, after #a# and the opening boundary. The clone's pointer must lead to its own
  // node, or it would dangle once the source session is gone.
  EXPECT_EQ(copy.last_agent, copy.nodes[2].agent.get());
}

// The outline's edits say what they did; a name is judged taken the same way when added and when renamed.
TEST(StudioSession, OutlineEditsReturnTheirOutcome) {
  ZrtSession session = loaded("#a# {\n  -> one\n  #b# {\n  }\n}\n#c# {\n}\n//\n  #d# {\n  }\n//\n");
  const auto rows = outline_rows(session);  // a, one, b, c, //, d, end
  const auto row = [&](size_t index) { return &rows[index]; };
  // Braced initialisers run in order, so the edits are all made while this table is built, and a
  // later entry sees the earlier ones' results. Reordering entries can change their outcomes.
  const struct {
    const char* what;
    EditOutcome outcome;
    EditOutcome expected;
  } cases[] = {
      {"a top-level twin", add_agent_at(session, nullptr, "c"), EditOutcome::refused("Agent 'c' already exists here")},
      {"a child twin", add_agent_at(session, row(0), "b"), EditOutcome::refused("Agent 'b' already exists here")},
      {"a rename onto a sibling", change_at(session, row(3), "a"),
       EditOutcome::refused("Agent 'a' already exists here")},
      {"a rename to its own name", change_at(session, row(3), "c"), EditOutcome::done("✓ Agent renamed")},
      {"a boundary", change_at(session, row(4), "x"), EditOutcome::refused("Parallel boundaries cannot be renamed")},
      {"a task", change_at(session, row(1), "first"), EditOutcome::done("✓ Task updated")},
      {"a child", add_agent_at(session, row(1), "e"), EditOutcome::done("✓ Agent added")},
      {"nothing", remove_at(session, nullptr), EditOutcome::refused("Nothing selected")},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(each.outcome.changed, each.expected.changed) << each.what;
    EXPECT_EQ(each.outcome.message, each.expected.message) << each.what;
  }
  EXPECT_EQ(session.find_agent("e")->parent, session.find_agent("a")) << "a task's row adds beside the task";
  // A parallel boundary goes with its partner.
  const auto now = outline_rows(session);
  const OutlineRow opening = *std::ranges::find_if(now, [](const OutlineRow& one) { return one.separator != nullptr; });
  EXPECT_TRUE(remove_at(session, &opening).changed);
  // Removing the boundaries keeps #d#, which becomes an ordinary top-level agent.
  EXPECT_EQ(session_to_zrt(session), "#a# {\n  -> first\n  #b# {\n  }\n  #e# {\n  }\n}\n#c# {\n}\n#d# {\n}\n");
}

TEST(StudioSession, RunEventsMarkTheBoundTasks) {
  ZrtSession session = loaded("#a# {\n  -> one\n  #b# {\n    -> two\n  }\n}\n-> three\n");
  const Path file = test::put_file("run.zrt", session_to_zrt(session));
  // Ids come from positions in the saved file, with tasks and sub-agents counted together from 0:
  // two is 0.1.0, being item 0 of #b#, which is item 1 of #a#. The file must therefore match the
  // session.
  const TasksByStep bound = bind_runtime_step_ids(session, file.string());
  EXPECT_THAT(session.all_tasks()[0]->step_id, "0.0");
  EXPECT_THAT(session.all_tasks()[1]->step_id, "0.1.0");
  EXPECT_THAT(session.all_tasks()[2]->step_id, "1");

  // The bare 7 and the unknown step 9 are skipped without disturbing the valid event beside them.
  apply_runtime_events(bound, Json::parse(R"([{"type":"step_started","stepId":"0.0","agentId":"x1"}, 7,
                                              {"type":"step_started","stepId":"9"}])"),
                       10);
  // A lone object works like an array of one. This repeated start has an empty agent id and a
  // later time, yet x1 and 10 stay.
  apply_runtime_events(bound, Json::parse(R"({"type":"step_started","stepId":"0.0","agentId":""})"), 12);
  const ZrtTask& one = *bound.at("0.0");
  EXPECT_EQ(one.status, "running");
  EXPECT_EQ(one.agent_id, "x1");
  EXPECT_EQ(one.started_at, 10);
  apply_runtime_events(bound, Json::parse(R"([{"type":"step_completed","stepId":"0.0"},
                                              {"type":"step_failed","stepId":"1"}])"),
                       15);
  EXPECT_EQ(one.status, "done");
  EXPECT_EQ(one.completed_at, 15);
  EXPECT_EQ(bound.at("1")->status, "error");
  EXPECT_EQ(bound.at("0.1.0")->status, "pending");

  // A task whose text the grammar reads as two steps cannot be paired.
  session.all_tasks()[0]->text = "split -> here";
  write_bytes(file, session_to_zrt(session));
  try {
    bind_runtime_step_ids(session, file.string());
    ADD_FAILURE() << "bound";
  } catch (const Error& error) {
    // The session still holds 3 tasks, but the saved "-> split -> here" reads back as two steps,
    // making 4.
    EXPECT_STREQ(error.what(), "ZRT UI/runner task mismatch (3 != 4)");
  }
}

}  // namespace
}  // namespace qorvane::workflow::studio
