/*
 * Checks two routing rules without running an agent: which employee, if any, gets a request, and
 * which role a task's wording suggests. Both work on plain values, so the tests are tables of
 * input and expected answer.
 */
#include "agents/router.hpp"

#include <gtest/gtest.h>

namespace qorvane::agents {
namespace {

TEST(Router, PicksAnEmployeeOnlyWhenAskedTo) {
  // An unset tool list permits any tool, while bob's empty one permits none. That is why a request
  // needing fs.read goes to zed, though bob is preferred otherwise. As zed stands first, position
  // in the list does not decide.
  const std::vector<Candidate> staff{{.id = "zed", .parent_id = "boss"},
                                     {.id = "bob", .parent_id = "boss", .tool_policy = {.allowed_tools = Strings{}}},
                                     {.id = "amy", .parent_id = "boss", .busy = true},
                                     {.id = "eve", .parent_id = "rival"}};
  for (auto [request, answer] : std::vector<std::pair<RouteRequest, std::string>>{
           {{}, "Use an isolated child run; preserve employee ownership."},
           {{.reuse_employee = true}, "bob"},
           {{.required_tools = {"fs.read"}, .reuse_employee = true}, "zed"},
           {{.target_id = "amy"}, "Agent already has active work."},
           {{.target_id = "eve"}, "Agent is not a direct child of this manager."},
           {{.target_id = "zed", .role = "tester"}, "Specialist role does not match."},
           {{.target_id = "nobody"}, "Agent not found."},
           {{.allow_spawn = false}, "No eligible execution target; keep this task with its parent."}}) {
    request.owner_id = "boss";
    request.task = "work";
    const RouteDecision decision = decide(request, staff, true);
    // A decision without an agent id yields its reason, so one column can hold both choices and
    // refusals.
    EXPECT_EQ(or_default(decision.agent_id, decision.reason), answer);
  }
}

TEST(Router, SuggestsARoleFromTheLeadingActionAlone) {
  // A leading space or a colon after the verb does no harm. A second action, an inflected verb or
  // a verb further on gives no role.
  for (const auto& [task, role] : {std::pair{"Audit: the store", "reviewer"},
                                   {" trace the request path", "explorer"},
                                   {"审查代码", "reviewer"},
                                   {"Review the parser and fix the leak", ""},
                                   {"reviewing code", ""},
                                   {"fix the review screen", ""}}) {
    EXPECT_EQ(suggest_role(task), role) << task;
  }
}

}  // namespace
}  // namespace qorvane::agents
