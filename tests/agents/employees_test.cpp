/*
 * Checks how named agents are hired, given work, saved and brought back, both through the
 * registered tools and by direct calls to the store. Team supplies a registered primary agent and
 * a scripted model, so an assignment here runs a real turn on its own thread. Tests that read an
 * agent's history join that thread first. The store tests write a record, then apply it to a fresh
 * agent or to one registered anew.
 */
#include "agents/employees/assignment.hpp"
#include "agents/employees/store.hpp"
#include "foundation/paths.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/seams.hpp"
#include "support/sandbox.hpp"
#include "team.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentInfo;
using testing::HasSubstr;

class Employees : public Team {
 protected:
  // Hands over the current spawner.deps, so a test must choose its model before it calls this.
  AssignmentStart assign(const std::string& id, const std::string& task = "work") const {
    return start_agent_assignment({.agent_id = id, .task = task, .deps = spawner.deps});
  }
};

// A state file for "../config" would land on the config.json written here, one level above the
// agents' folder. Saving, loading and deleting must each refuse the name.
TEST_F(Employees, NameCannotLeaveTheirFolder) {
  const Path settings = test::put_file(foundation::root_home() / "config.json", "{}");
  EXPECT_FALSE(save_agent_state(std::make_shared<AgentInfo>("../config")));
  EXPECT_FALSE(load_agent_state("../config"));
  EXPECT_FALSE(delete_agent_state("../config"));
  // The bad name sits at the top level, behind an embedded NUL, inside a task list and in the
  // second step of a chain, so each tool has to check names wherever its arguments can hold them.
  for (const auto& [name, arguments] :
       {std::pair{"agent.hire", R"({"name": "../config"})"},
        {"agent.spawn", R"({"task": "a", "name": "a\u0000b"})"},
        {"agent.spawn", R"({"tasks": [{"task": "a", "name": "../config"}]})"},
        {"spawn_parallel", R"({"tasks": [{"goal": "a", "name": "../config"}]})"},
        {"spawn_chain", R"({"steps": [{"goal": "a"}, {"goal": "b", "name": "/x"}]})"}}) {
    EXPECT_THAT(tool(name, arguments)["error"].str(), HasSubstr("invalid agent name")) << name;
  }
  EXPECT_EQ(read_bytes(settings), "{}");
  // The one agent is primary. The chain's valid first step must not have been registered before
  // its second was refused.
  EXPECT_EQ(runtime::get_all_agents().size(), 1);
}

TEST_F(Employees, AreHiredOnlyOnValidTerms) {
  // "spawn" is missing from the unknown tools in the third refusal, and the two that remain are
  // listed in sorted order.
  for (const auto& [arguments, refusal] : {std::pair{R"({"name": "primary"})", "agent 'primary' already exists"},
                                           {R"({"profile": "chef"})", "'chef'. Valid profiles: architect, explorer,"},
                                           {R"({"tools": ["b", "spawn", "a"]})", "unknown tools: a, b. Valid tools: "},
                                           {R"({"terminal": "here"})", "caller's current terminal"},
                                           {R"({"terminal": "nowhere"})", "it must be live and unoccupied"}}) {
    EXPECT_THAT(tool("agent.hire", arguments)["error"].str(), HasSubstr(refusal));
  }
  EXPECT_THAT(tool("agent.hire", R"({"name": "ann", "profile": "silent-failure-hunter"})")["result"].str(),
              HasSubstr("Hired employee ann (Silent Failure Hunter) as undeployed;"));
  // The full listing also proves that none of the refused hires left an agent behind.
  EXPECT_EQ(tool("agent.list")["result"], "  primary: primary [idle] <-- self\n  ann: ann (child) [idle]");
}

TEST_F(Employees, TakeOneAssignmentAtATime) {
  const auto ann = runtime::register_agent({.name = "ann"});
  EXPECT_EQ(tool("await_spawns")["result"], "No agents to wait for.");
  EXPECT_THAT(assign("primary").outcome.message, HasSubstr("has role 'primary'"));
  EXPECT_EQ(assign("ann", " ").outcome.message, "Assignment task cannot be empty.");

  // The gate keeps the first run inside its model call, so the second assignment surely meets a
  // busy agent and the abort arrives before the answer. Setting the gate earlier would make both a
  // race.
  const Event gate;
  hold_until(gate);
  const std::string first = assign("ann").assignment->id;
  EXPECT_EQ(assign("ann").outcome.message, fmt::format("Agent 'ann' is already working ({}).", first));
  runtime::abort_agent("ann");
  gate.set();
  join_run("ann");

  ASSERT_TRUE(assign("ann").outcome);
  // An unknown id is reported but not counted: "anne" is named, yet the summary is 1/1.
  EXPECT_THAT(tool("await_spawns", R"({"agent_ids": ["ann", "anne"]})")["result"].str(),
              HasSubstr("No such agent (never spawned, or removed): anne\n\n═══ Summary: 1/1 succeeded ═"));
  join_run("ann");
  // The first run ends as aborted although its model still answered "Done." after the gate opened.
  EXPECT_EQ(ann->assignment_history.at(0).status, "aborted");
  EXPECT_EQ(ann->assignment_history.at(1).result, "Done.");
}

TEST_F(Employees, ComeBackFromTheirFile) {
  const auto ann = runtime::register_agent({.name = "ann", .profile = {.tool_policy = {.allowed_tools = Strings{}}}});
  for (int i = 0; i < 250; ++i) {
    ann->chat_history->append_user(std::to_string(i));
    ann->assignment_history.push_back({.id = std::to_string(i)});
  }
  ann->active_assignment = {.id = "cut-off"};
  ann->state->set("note", "kept");
  ASSERT_TRUE(save_agent_state(ann));

  AgentInfo back("ann");
  apply_persisted_state(back, load_agent_state("ann").value());
  // Of 250 messages the oldest 50, "0" to "49", are gone, which leaves the newest 200.
  EXPECT_EQ(back.chat_history->snapshot().at(0)["content"], "50");
  EXPECT_TRUE(back.state->flag("note") && back.state->flag("_persisted_employee"));
  // An empty tool list must come back as an empty list, not as an unset one, which would mean no
  // restriction.
  EXPECT_EQ(back.profile.tool_policy.allowed_tools, Strings{});
  EXPECT_EQ(back.assignment_history.size(), 100);
  // The assignment that was active when saved becomes the last history entry, within the same
  // limit of 100.
  EXPECT_EQ(back.assignment_history.back().status, "interrupted");

  apply_persisted_state(back, Json::parse(R"({"role": "deployed", "home_terminal": "lab", "depth": -1})"));
  EXPECT_EQ(back.stationed_terminal, "lab");
  EXPECT_EQ(back.depth, 0);
}

TEST_F(Employees, HiredOnesAreRegisteredAgainAtTheNextStart) {
  // Stands in for the real store: an agent without a record is left as it is and reported as not
  // restored.
  struct Files : runtime::AgentStore {
    bool restore(AgentInfo& agent) override {
      const auto record = load_agent_state(agent.id);
      if (record) apply_persisted_state(agent, *record);
      return record.has_value();
    }
  };
  runtime::seams().agent_store = std::make_shared<Files>();
  // Both agents are saved and unregistered, but bob lacks the mark, so his file alone must not
  // bring him back.
  for (const auto& [name, hired] : {std::pair{"ann", true}, {"bob", false}}) {
    const auto agent = runtime::register_agent({.name = name, .profile = {.title = "Tester"}});
    agent->deployment_terminal = agent->stationed_terminal = "gone";
    agent->role = runtime::AgentRole::deployed;
    if (hired) agent->state->set("_persisted_employee", true);
    ASSERT_TRUE(save_agent_state(agent));
    runtime::unregister_agent(name);
  }
  EXPECT_EQ(restore_persisted_employees("primary"), Strings{"ann"});
  const auto ann = runtime::get_agent("ann");
  EXPECT_EQ(ann->parent_id, "primary");
  EXPECT_EQ(ann->profile.title, "Tester");
  // The saved role was deployed, to a terminal that does not exist here, so ann returns to the
  // pool with no deployment.
  EXPECT_EQ(ann->role, runtime::AgentRole::pool);
  EXPECT_EQ(runtime::agent_deployment_terminal(ann), "");
  EXPECT_EQ(primary->child_ids, Strings{"ann"});
  // A second call finds ann registered already and must not report her again.
  EXPECT_TRUE(restore_persisted_employees("primary").empty());
}

}  // namespace
}  // namespace qorvane::agents
