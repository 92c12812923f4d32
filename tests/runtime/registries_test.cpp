/*
 * Checks that terminals, agents, inboxes and output triggers stay consistent with one another when
 * one of them is closed, renamed or ended. The functions under test share process-wide registries,
 * so a change made through one call is observed through another. Sessions are fakes that a test
 * prints to and ends by itself. The usual path is print or end, then scan_terminals, then
 * drain_inbox or the ids that a wake callback collected.
 */
#include "foundation/preferences.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "support/fake_session.hpp"

namespace qorvane::runtime {
namespace {

using test::FakeSession;
using testing::ElementsAre;
using testing::StrEq;
using testing::ThrowsMessage;

/// The scanner is stopped, so that a test decides when a pass runs.
std::shared_ptr<FakeSession> open_terminal(TerminalOptions options) {
  // The test and the registry share this session, so what is printed or ended through the returned
  // pointer is what the next scan sees.
  const auto session = std::make_shared<FakeSession>();
  options.session = session;
  register_terminal(options);
  stop_trigger_scanner();
  return session;
}

// The flag in the agent's state marks it as hired. When its home terminal closes, an agent without
// the flag is dropped, like "visitor" below, and one with it moves to term0, like "homed".
AgentPtr hire(const std::string& name) {
  const AgentPtr agent = register_agent({.name = name});
  agent->state->set("_persisted_employee", true);
  return agent;
}

// Installed through seams().agent_store, it keeps ids in order of removal, which tells an agent
// whose stored record was removed from one that merely left the registry.
struct RecordingStore : AgentStore {
  Strings removed;
  void remove(const std::string& id) override { removed.push_back(id); }
};

class Registries : public testing::Test {
 protected:
  // Members are initialised in order of declaration, so the primary agent is registered before
  // term0 opens. The first test expects term0 to be its deployment terminal.
  AgentPtr primary = register_agent({.name = "primary", .role = AgentRole::primary});
  std::shared_ptr<FakeSession> root = open_terminal({.name = "term0"});
};

TEST_F(Registries, TerminalsAreNumberedAndNeedALiveParent) {
  EXPECT_EQ(primary->deployment_terminal, "term0");
  const auto first = open_terminal({});
  open_terminal({.name = "b"});
  ASSERT_TRUE(get_terminal("term2"));

  const auto refused = [](const TerminalOptions& options, const char* message) {
    EXPECT_THAT([&] { register_terminal(options); }, ThrowsMessage<ValueError>(StrEq(message)));
  };
  // An ended terminal keeps its name until it is unregistered, so "term2" can neither be taken
  // again nor serve as a parent.
  first->end(0);
  refused({.name = "term2"}, "Terminal 'term2' already exists");
  refused({.parent_terminal = "term2"}, "Parent terminal 'term2' is not running");
  refused({.parent_terminal = "nope"}, "Parent terminal 'nope' does not exist");

  unregister_terminal("term2");
  // A freed index is used again: term0 and b are still open, and c gets index 1 once term2 is
  // gone.
  open_terminal({.name = "c"});
  EXPECT_EQ(get_terminal("c")->index, 1);
}

TEST_F(Registries, ClosingATerminalEndsItsDeployedAgentsAndRehomesHiredOnes) {
  const auto store = std::make_shared<RecordingStore>();
  seams().agent_store = store;
  open_terminal({.name = "build"});
  // The deployed agent sits on a child of the terminal that closes, so its end shows that closing
  // reaches the children too.
  const auto inner = open_terminal({.name = "inner", .parent_terminal = "build"});
  const AgentPtr deployed = hire("deployed");
  ASSERT_TRUE(station_agent("deployed", "inner"));
  hire("homed")->home_terminal = "build";
  register_agent({.name = "visitor"})->home_terminal = "build";

  EXPECT_TRUE(unregister_terminal("build"));
  EXPECT_TRUE(inner->closed());
  EXPECT_TRUE(deployed->lifecycle_terminated && deployed->abort_event.is_set());
  EXPECT_FALSE(get_agent("visitor"));
  EXPECT_EQ(get_agent("homed")->home_terminal, "term0");
  EXPECT_THAT(store->removed, ElementsAre("deployed"));

  close_all_terminals();
  EXPECT_EQ(get_agent("primary"), primary);
  EXPECT_EQ(agent_deployment_terminal(primary), "");
}

TEST_F(Registries, ClosingEverythingAtExitKeepsTheFilesOfHiredEmployees) {
  const auto store = std::make_shared<RecordingStore>();
  seams().agent_store = store;
  open_terminal({.name = "t1"});
  const AgentPtr ann = hire("ann");
  ASSERT_TRUE(station_agent("ann", "t1"));
  close_all_terminals();
  EXPECT_TRUE(store->removed.empty());
  // The root was closed with the rest and has to be opened again. The store is still the one from
  // the first half, so a list of just "bob" also shows that ann stayed.
  open_terminal({.name = "term0"});
  open_terminal({.name = "t2"});
  hire("bob");
  ASSERT_TRUE(station_agent("bob", "t2"));
  unregister_terminal("t2");
  EXPECT_THAT(store->removed, ElementsAre("bob")) << "closing one terminal still ends its employee";
}

TEST_F(Registries, StationingKeepsOneOwnerAndFollowsARename) {
  open_terminal({.name = "a"});
  open_terminal({.name = "b"});
  const AgentPtr worker = hire("worker");
  worker->base_model = "base";
  hire("other");
  EXPECT_FALSE(station_agent("primary", "a"));
  EXPECT_EQ(station_refusal("primary", "a"), "the primary agent can only be stationed on term0");
  ASSERT_TRUE(station_agent("worker", "a"));
  EXPECT_FALSE(station_agent("other", "a"));
  EXPECT_EQ(station_refusal("other", "a"), "agent 'worker' is already stationed there");
  // Set by hand to reach the refusal of a move. The assignment bars b, but staying on a is no
  // move, so its reason is the empty string.
  worker->active_assignment = AgentAssignment{.terminal_name = "a"};
  EXPECT_FALSE(station_agent("worker", "b"));
  EXPECT_EQ(station_refusal("worker", "b"), "the agent has an active assignment and cannot move");
  EXPECT_EQ(station_refusal("worker", "a"), "");
  EXPECT_EQ(station_refusal("worker", "none"), "there is no terminal 'none'");

  EXPECT_FALSE(rename_terminal("a", "b"));
  // The old name is passed from the terminal's own field, the very string that the rename changes.
  ASSERT_TRUE(rename_terminal(get_terminal("a")->name, "c"));
  EXPECT_EQ(worker->active_assignment->terminal_name, "c");
  EXPECT_EQ(get_dialog_agent_for_terminal("c"), worker);
  set_terminal_model_selection("c", {" fast ", "p"});
  EXPECT_EQ(resolve_agent_model(worker), (ModelChoice{"fast", "p"}));
  // A pinned model replaces the whole choice: the second field is empty and does not inherit "p"
  // from the terminal.
  EXPECT_EQ(resolve_agent_model(worker, {"pinned"}), (ModelChoice{"pinned", ""}));

  unstation_agent("worker");
  EXPECT_EQ(worker->role, AgentRole::pool);
  EXPECT_EQ(resolve_agent_model(worker).model, "base");
}

TEST_F(Registries, AgentsFormOneTree) {
  register_agent({.name = "a"});
  register_agent({.name = "b"});
  const AgentPtr child = register_agent({.parent_id = "a"});
  EXPECT_EQ(child->id, "AI-4");
  EXPECT_THAT(agent_ancestry("AI-4"), ElementsAre("AI-4", "a", "primary"));
  EXPECT_THAT(agent_descendants("primary"), ElementsAre("AI-4", "a", "b"));
  EXPECT_TRUE(can_agents_communicate("AI-4", "a"));
  EXPECT_FALSE(can_agents_communicate("a", "b"));
  EXPECT_FALSE(can_agents_communicate("AI-4", "primary"));
  EXPECT_THROW(register_agent({.name = "a", .replace_existing = false}), ValueError);

  ASSERT_TRUE(switch_to_agent("AI-4"));
  // Registering a again replaces it and ends its child AI-4, which was the current agent. The
  // current agent falls back to primary, while the saved preference still says AI-4.
  register_agent({.name = "a"});
  EXPECT_TRUE(child->lifecycle_terminated);
  EXPECT_EQ(get_current_agent_id(), "primary");
  EXPECT_EQ(foundation::preferences::get("agent").str(), "AI-4");
  EXPECT_EQ(restore_current_agent("b"), "b");
}

TEST_F(Registries, MatchesAreBatchedAndOnlyNewOutputCounts) {
  const auto job = open_terminal({.name = "job"});
  job->print("error: old\n");
  set_terminal_trigger("job", "error", Strings{"primary"});
  stop_trigger_scanner();
  // Color codes are stripped and case is ignored, so these 120 lines match "error". The first pass
  // leaves two messages, and the next message, a second later, counts the remaining 20.
  job->print(repeat("  \x1b[31mERROR\x1b[0m new\nfine\n", 120));
  scan_terminals();
  EXPECT_EQ(drain_inbox("primary").size(), 2u);

  advance_clock(1s);
  scan_terminals();
  const Json rest = drain_inbox("primary");
  EXPECT_EQ(rest[0]["count"].as_int(), 20);
  EXPECT_EQ(rest[0]["line"].str(), "ERROR new");
}

TEST_F(Registries, AnEndedTerminalDeliversItsLastMatchesBeforeItsExit) {
  Strings woken;
  hire("idle");
  set_trigger_wake_callback([&](const std::string& id, const Json&) { woken.push_back(id); });
  const auto job = open_terminal(
      {.name = "job", .trigger = "done", .trigger_agent_ids = {"primary", "idle"}, .retain_completed = true});
  job->print("done\n");
  job->end(3);
  scan_terminals();
  // The second pass must add nothing: the inbox holds exactly two messages, the match before the
  // exit.
  scan_terminals();

  const Json messages = drain_inbox("primary");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"].str(), "watch.trigger");
  EXPECT_EQ(messages[1]["returncode"].as_int(), 3);
  EXPECT_THAT(woken, ElementsAre("idle", "idle"));
  EXPECT_TRUE(get_terminal("job"));
  advance_clock(600s);
  scan_terminals();
  EXPECT_FALSE(get_terminal("job"));
}

TEST_F(Registries, OnlyAWatchedTerminalWakesAnEmployeeWhateverAMessageSaysItIs) {
  Strings woken;
  hire("idle");
  set_trigger_wake_callback([&](const std::string& id, const Json&) { woken.push_back(id); });
  for (const char* type : {"watch.trigger", "terminal.exit", "terminal.message"}) {
    EXPECT_TRUE(send_to_agent("idle", Json::object({{"type", type}, {"from", "kid"}})));
    EXPECT_TRUE(send_to_agent("idle", Json::object({{"kind", type}})));
  }
  // The function that delivers decides about waking, not the type or kind in the message: six
  // messages through send_to_agent wake nobody, one through send_terminal_event does.
  EXPECT_THAT(woken, testing::IsEmpty());
  EXPECT_EQ(drain_inbox("idle").size(), 6u);
  EXPECT_TRUE(send_terminal_event("idle", Json::object({{"type", "watch.trigger"}})));
  EXPECT_THAT(woken, ElementsAre("idle"));
}

TEST_F(Registries, AnEventThatABusyEmployeesTurnLeftUnreadWakesItWhenItsAssignmentEnds) {
  Strings woken;
  const AgentPtr busy = hire("busy");
  set_trigger_wake_callback([&](const std::string& id, const Json&) { woken.push_back(id); });
  const auto at_work = [&](bool working) {
    // The lock ends with the lambda, so the status changes under it and the registry is free again
    // when the next call runs.
    const RegistryLock lock = lock_registry();
    busy->status = working ? AgentStatus::running : AgentStatus::idle;
  };
  // Read by the turn at work, or still unread when it ends; a told message, like an idle employee's, wakes nobody.
  for (const bool read_by_the_turn : {true, false}) {
    at_work(true);
    EXPECT_TRUE(send_terminal_event("busy", Json::object({{"type", "watch.trigger"}, {"line", "READY"}})));
    EXPECT_TRUE(send_to_agent("busy", Json::object({{"type", "watch.trigger"}, {"from", "kid"}})));
    EXPECT_THAT(woken, testing::IsEmpty());
    if (read_by_the_turn) drain_inbox("busy");
    at_work(false);
    wake_for_unread_events("busy");
    // The list is not cleared between rounds. The round that reads comes first and leaves it at 0,
    // the unread one raises it to 1, and the final check still expects 1.
    EXPECT_EQ(woken.size(), read_by_the_turn ? 0u : 1u) << read_by_the_turn;
    wake_for_unread_events("busy");  // owed once
    EXPECT_EQ(woken.size(), read_by_the_turn ? 0u : 1u) << read_by_the_turn;
  }
  drain_inbox("busy");
  at_work(true);
  send_to_agent("busy", Json::object({{"type", "watch.trigger"}, {"from", "kid"}}));
  at_work(false);
  wake_for_unread_events("busy");
  EXPECT_EQ(woken.size(), 1u);
}

TEST_F(Registries, ADeadRootShellTakesNothingWithIt) {
  const auto job = open_terminal({.name = "job"});
  root->end(0);
  scan_terminals();
  EXPECT_TRUE(get_terminal("term0"));
  EXPECT_FALSE(job->closed());
}

TEST_F(Registries, AFullInboxRefusesAndRestoredMessagesComeFirst) {
  for (size_t i = 0; i < inbox_capacity; ++i) ASSERT_TRUE(send_to_agent("primary", Json::object({{"n", i}})));
  EXPECT_FALSE(send_to_agent("primary", Json::object()));
  Json::Array drained = drain_inbox("primary");
  send_to_agent("primary", Json::object({{"n", -1}}));
  // Restored messages go ahead of the one that arrived meanwhile. Together they are one more than
  // the capacity, yet both the first (0) and the last (-1) are still there.
  restore_inbox("primary", std::move(drained));
  EXPECT_EQ(recv_from_inbox("primary").value()["n"].as_int(-2), 0);
  EXPECT_EQ(drain_inbox("primary").back()["n"].as_int(), -1);
}

TEST(SnapshotDelta, FindsWhatIsNewInGrowingAndScrollingOutput) {
  // Each row holds the previous text, the current text and what is new. New is what follows the
  // longest end of the previous text that also starts the current one: in "abXa" and "ab" that
  // overlap is the final "a", which leaves "b". In the last row the lines match although their
  // endings differ, and "c" comes back without its newline.
  const std::array<std::array<const char*, 3>, 6> cases{{
      {"", "a\n", "a\n"},
      {"a\n", "a\nb\n", "b\n"},
      {"a\nb\nc\n", "b\nc\nd\ne\n", "d\ne\n"},
      {"x\nb\nc", "b\nc", ""},
      {"abXa", "ab", "b"},
      {"a\r\nb\r\n", "b\nc\n", "c"},
  }};
  for (const auto& [previous, current, fresh] : cases) EXPECT_EQ(snapshot_delta(previous, current), fresh) << previous;
}

}  // namespace
}  // namespace qorvane::runtime
