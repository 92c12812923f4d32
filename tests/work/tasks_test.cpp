/*
 * Exercises session tasks through the task tools and the functions beneath them: transitions,
 * dependencies, scoping, saving and restoring, and writers in several processes. Ids run s1, s2
 * and so on in order of creation, so the order of add calls decides which task a later call means.
 */
#include "work/tasks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include "tool_fixture.hpp"
#include "work/plan_mode.hpp"

namespace qorvane::work {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class Tasks : public WorkTools {
 protected:
  void add(const Strings& subjects) {
    for (const std::string& subject : subjects) call("task.create", Json::object({{"subject", subject}}));
  }
  // Has to name the same session and agent as the fixture's ctx, or direct calls would not see the
  // tasks that the tools made.
  const TaskScope scope{.session_id = "session", .owner_agent_id = "primary"};
};

TEST_F(Tasks, FollowTheTransitionAndDependencyRules) {
  add({"first", "second"});
  // The steps share one state and run in order. Progress 100 counts as completion, so it is
  // blocked like the status for s2, and for s1 it completes the step, which then frees s2.
  const std::vector<std::pair<const char*, const char*>> steps{
      {R"({"id": "s2", "addBlockedBy": ["s1"]})", ""},
      {R"({"id": "s2", "addBlocks": ["s1"]})", "dependency would create a cycle"},
      {R"({"id": "s2", "addBlocks": ["s2"]})", "a step cannot depend on itself"},
      {R"({"id": "s2", "addBlocks": ["s9"]})", "dependency references a missing step"},
      {R"({"id": "s2", "status": "in_progress"})", "step is blocked by incomplete step(s): s1"},
      {R"({"id": "s2", "progress": 100})", "step is blocked by incomplete step(s): s1"},
      {R"({"id": "s1", "metadata": 3})", "metadata must be an object"},
      {R"({"id": "s1", "progress": 100})", ""},
      {R"({"id": "s1", "status": "pending"})", "invalid step transition: completed -> pending"},
      {R"({"id": "s2", "status": "completed"})", ""},
  };
  for (const auto& [args, error] : steps) EXPECT_EQ(error_of("task.update", args), error) << args;
  EXPECT_EQ(get_active_work({}, "session")->status, WorkStatus::verifying);

  // A completed step may go back to in_progress though not to pending, and its progress drops from
  // 100 to 0. The empty addSubtask creates s3 under a default subject.
  const Json reopened =
      call_json("task.update", R"({"id": "s1", "status": "in_progress", "addSubtask": {}})")["result"];
  EXPECT_EQ(reopened["progress"].as_int(-1), 0);
  EXPECT_THAT(reopened["blocks"].strings(), ElementsAre("s2", "s3"));
  EXPECT_EQ(call_json("task.list", R"({"available": true})")["result"][0]["subject"].str(), "Subtask");
}

TEST_F(Tasks, AreScopedAndAWrongIdNamesTheRightOnes) {
  EXPECT_THAT(error_of("task.get"), HasSubstr("missing 'id'. No tasks exist in this session yet"));
  // A refused lookup must not create the database.
  EXPECT_FALSE(path_exists(".qorvane/workgraph.db"));
  add({"mine"});
  ctx.agent_id = "child";
  add({"theirs"});
  // Both agents draw ids from one sequence, so the child's first task is s2. The primary's s1 is
  // reported as not found, and the message offers just what the child can address.
  EXPECT_EQ(error_of("task.update", R"({"id": "s1", "status": "completed"})"),
            "Task 's1' not found. Tasks you can address here: s2 (theirs, pending).");
  ctx.session_id = "other";
  EXPECT_EQ(call("task.list")["count"].as_int(-1), 0);
}

TEST_F(Tasks, OpenOnesReturnWithASavedSession) {
  add({"done", "blocker", "blocked", "running"});
  call_json("task.update", R"({"id": "s1", "status": "completed"})");
  call_json("task.update", R"({"id": "s3", "addBlockedBy": ["s1", "s2"]})");
  call_json("task.update", R"({"id": "s4", "status": "in_progress", "progress": 40, "notes": "half"})");
  // Completed s1 is left out, both as a line and as a blocker of s3, and the running task comes
  // before the pending ones.
  const std::string snapshot =
      "Current session tasks (authoritative execution progress; keep statuses current):\n"
      "  ▶ [s4] running (40%)\n      note: half\n  ○ [s2] blocker\n  ○ [s3] blocked [blocked by: s2]";
  EXPECT_EQ(get_active_tasks_snapshot(scope), snapshot);

  Json::Array saved = export_active_tasks({}, "session");
  // A stale key in the records must not matter: the import has to file them under the session it
  // is given.
  for (Json& record : saved) record.slot("metadata").set("_session_key", "of an earlier process");
  detach_active_tasks({}, "session");
  EXPECT_EQ(get_active_tasks_snapshot(scope), "");
  EXPECT_EQ(import_session_tasks(saved, {}, "session"), 3);
  EXPECT_EQ(get_active_tasks_snapshot(scope), snapshot);
}

TEST_F(Tasks, AreBackAfterAnAbandonedPlan) {
  add({"first"});
  plan_mode::enter_plan_mode("think it over", "session");
  plan_mode::exit_plan_mode();
  EXPECT_TRUE(get_task("s1", scope));
}

TEST_F(Tasks, ProcessesThatShareAGraphLoseNothing) {
  constexpr size_t writers = 4;
  constexpr size_t each = 15;
  std::vector<pid_t> children;
  for (size_t writer = 0; writer < writers; ++writer) {
    // The child sees 0 here and falls through to the work; the parent goes on to the next fork.
    children.push_back(fork());
    if (children.back() != 0) continue;
    // The child must end here, or it would run the rest of the test as a second parent. Success
    // becomes exit status 0.
    _exit(!best_effort("create and update tasks", [&] {
      for (size_t i = 0; i < each; ++i) {
        create_task({.subject = "task"}, scope);
        // Each process has created a task before its first update, so task 1 exists by then. All 4
        // * 15 = 60 notes land on it, and a lost update would show as a lower count.
        update_task("1", {.fields = {.note = "note"}}, scope);
      }
    }));
  }
  for (const pid_t child : children) {
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(list_work().size(), 1u);
  EXPECT_EQ(list_tasks(scope).size(), writers * each);
  EXPECT_EQ(get_task("1", scope)->notes.size(), writers * each);
}

}  // namespace
}  // namespace qorvane::work
