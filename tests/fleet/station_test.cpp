/*
 * Drives the station service against the runtime's own agent and terminal registries, with fake
 * sessions in place of real terminals. The fixture registers the terminal term0, the agent
 * primary, which acts as manager, and its employee ann. Tests then assign, deploy, cancel and
 * close through the service and compare the exact message, often with the registry or session
 * state as well. Closing is tested twice: directly, where the caller passes the creation time and
 * impact it saw, and through the panel commands, which remember the impact they showed.
 */
#include "fleet/station.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "agents/branches/branch.hpp"
#include "fleet/station_panel.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "support/fake_session.hpp"
#include "support/sandbox.hpp"

namespace qorvane::fleet {
namespace {

using runtime::AgentPtr;
using test::FakeSession;

class Station : public testing::Test {
 protected:
  // The member initialisers below run before this body, so both agents are registered before term0
  // is.
  Station() {
    runtime::register_terminal({.session = root, .name = "term0"});
    runtime::stop_trigger_scanner();
  }
  /// A factory that hands out `session` and counts its calls.
  TerminalFactory factory(runtime::SessionPtr session) {
    // The session is captured by value as a shared pointer, so each call hands out the same one,
    // and the count shows whether the service asked for a terminal at all.
    return [this, session](const std::string&) {
      ++started;
      return session;
    };
  }
  // The identity defaults to r1, so two requests with different tasks clash unless a test passes
  // its own id.
  static agents::RouteRequest request(std::string task, std::string id = "r1") {
    return {.owner_id = "primary", .task = std::move(task), .request_id = std::move(id), .target_id = "ann"};
  }

  std::shared_ptr<FakeSession> root = std::make_shared<FakeSession>();
  AgentPtr primary = runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  AgentPtr ann = runtime::register_agent({.name = "ann", .depth = 1});
  StationService service;
  int started = 0;
};

TEST_F(Station, AdmitsARequestOnceAndRefusesAnotherUnderItsIdentity) {
  ann->active_assignment = runtime::AgentAssignment{.id = "job-1"};  // busy: the answer is a refusal
  const StationResult first = service.assign(request("look"), {});
  EXPECT_EQ(first.message, "Agent already has active work.");
  EXPECT_EQ(first.action, "reject");
  // With ann free again, a new decision would no longer find her busy. Getting the same message
  // therefore shows that the first answer was stored, refusal or not.
  ann->active_assignment.reset();
  EXPECT_EQ(service.assign(request("look"), {}).message, first.message) << "a retry gets the stored answer";
  EXPECT_EQ(service.assign(request("other"), {}).message, "Request identity conflicts with another task.");
  EXPECT_EQ(service.assign(request("look", ""), {}).message, "A request identity is required.");
}

TEST_F(Station, ConcurrentRetriesShareOneAdmission) {
  std::vector<StationResult> results(4);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of a vector that is not resized meanwhile, so the
  // results need no lock. The capture refers to that element and stays valid after the loop has
  // moved on.
  for (auto& result : results) threads.emplace_back([&] { result = service.assign(request("", "same"), {}); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result.message, "Task cannot be empty.");
}

TEST_F(Station, HistoryIsCappedForTheLifeOfTheService) {
  // Each new identity takes one place, so ids 0 to request_capacity - 1 fill the history exactly
  // and the next new request is turned away.
  for (size_t i = 0; i < StationService::request_capacity; ++i)
    service.assign({.owner_id = "gone", .task = "x", .request_id = std::to_string(i)}, {});
  EXPECT_EQ(service.assign(request("look", "last"), {}).message,
            "Station request history is full; start a new runtime before admitting more work.");
}

TEST_F(Station, DeploysOnlyALiveTerminalAndCleansUpAFailedStart) {
  const auto dead = std::make_shared<FakeSession>();
  dead->end(0);
  // The first name is one character over the 64 that fit. The second is valid, so the factory is
  // called, but its session has already ended.
  for (const auto& [terminal, message] :
       {std::pair{std::string(65, 'a'), "Invalid terminal name."}, {"t1", "Terminal did not start."}}) {
    EXPECT_EQ(service.deploy("ann", terminal, "primary", factory(dead)).message, message);
  }
  // The failed start must leave no registration behind, or the deployment to t1 further down would
  // find the name taken.
  EXPECT_FALSE(runtime::get_terminal("t1"));
  EXPECT_EQ(service.deploy("nobody", "t1", "primary", factory(dead)).message, "Agent not found.");

  const auto live = std::make_shared<FakeSession>();
  EXPECT_EQ(service.deploy("ann", "t1", "primary", factory(live)).message, "Stationed ann → t1.");
  EXPECT_EQ(runtime::guarded(ann->role), runtime::AgentRole::deployed);
  EXPECT_FALSE(runtime::guarded(ann->deployment_pending));
  live->end(0);
  // An ended terminal stays registered, and its name stays taken until somebody removes it.
  EXPECT_EQ(service.deploy("ann", "t1", "primary", factory(live)).message,
            "Terminal has ended; remove it before reusing its name.");
  // The two calls are the start with the dead session and the first one with the live session. The
  // overlong name, the unknown agent and the ended terminal were refused without one.
  EXPECT_EQ(started, 2) << "no factory for a registered terminal";
  EXPECT_EQ(service.undeploy("ann", "primary").message, "Unstationed ann.");
  EXPECT_EQ(service.undeploy("primary", "primary").message, "Only this manager's employees can be unstationed.");
}

TEST_F(Station, ClosesATerminalOnlyAsItWasInspected) {
  const auto live = std::make_shared<FakeSession>();
  ASSERT_TRUE(service.deploy("ann", "t1", "primary", factory(live)).ok);
  // Made a child of t1, so that closing t1 has to take t2 along and the impact lists two
  // terminals.
  runtime::register_terminal({.session = std::make_shared<FakeSession>(), .name = "t2", .parent_terminal = "t1"});
  const TerminalImpact impact = service.terminal_impact("t1");
  ASSERT_EQ(impact.terminals.size(), 2);
  EXPECT_EQ(std::get<2>(impact.terminals[0]), "ann");
  ASSERT_EQ(impact.agents.size(), 1);
  // The creation time tells this terminal from a later one under the same name; the first entry of
  // the impact is the terminal that was asked about.
  const double created = std::get<1>(impact.terminals[0]);

  // The creation time 0 is wrong as well, but the answer concerns the name: term0 is refused
  // before the time is compared.
  EXPECT_EQ(service.close_terminal("term0", "primary", 0).message,
            "The primary terminal belongs to the CLI; use /exit.");
  EXPECT_EQ(service.close_terminal("t1", "primary", created + 1).message,
            "Terminal was replaced; inspect it before closing.");
  // The time is right here and the empty impact is not, so the two conditions are shown to be
  // checked separately.
  EXPECT_EQ(service.close_terminal("t1", "primary", created, TerminalImpact{}).message,
            "Affected resources changed; inspect them before closing.");
  EXPECT_EQ(service.close_terminal("t1", "primary", created, impact).message, "Closed t1 and its owned resources.");
  EXPECT_TRUE(live->closed());
  EXPECT_FALSE(runtime::get_terminal("t2"));
}

// Closing an adopted terminal releases it, and says what became of the instance behind it.
TEST_F(Station, ClosingAnAdoptedTerminalSaysWhatBecameOfItsInstance) {
  // Only adopted_owner and release matter to this test; the other overrides are there because the
  // class must be complete to be created.
  struct Adopted final : LinkedWork {
    ReleaseEnd end = ReleaseEnd::delivered;
    std::string assign(const runtime::AgentPtr&, const agents::RouteRequest&, const Strings&) override { return ""; }
    void deploy(const runtime::AgentPtr&, const std::string&, const std::string&) override {}
    void cancel(const runtime::AgentPtr&, const std::string&) override {}
    // Naming an owner is what makes w count as adopted.
    std::optional<std::string> adopted_owner(const std::string& alias) override {
      return alias == "w" ? std::optional<std::string>("primary") : std::nullopt;
    }
    ReleaseEnd release(const std::string&) override { return end; }
  };
  const auto adopted = std::make_shared<Adopted>();
  set_linked_work(adopted);
  // The stub is set outside the fixture, so it must be taken back on every way out of this test,
  // or a later one would meet it.
  const ScopeExit unset([] { set_linked_work(nullptr); });
  runtime::register_terminal({.session = std::make_shared<FakeSession>(), .name = "w"});
  const double created = runtime::guarded(runtime::get_terminal("w")->created_at);
  // The stub goes on claiming w after a release, so one terminal serves for all three ends.
  for (const auto& [end, said] : {std::pair{ReleaseEnd::delivered, "Released w; its independent CLI remains running."},
                                  {ReleaseEnd::ended, "Released w; its independent CLI has ended."},
                                  {ReleaseEnd::unreachable,
                                   "Released w here; its independent CLI could not be reached, and lets go of it once "
                                   "its lease expires."}}) {
    adopted->end = end;
    EXPECT_EQ(service.close_terminal("w", "primary", created).message, said);
  }
}

TEST_F(Station, CancelsOnlyTheRunThatIsShown) {
  ann->active_assignment = runtime::AgentAssignment{.id = "job-2"};
  // The id comes from an older view: job-2 runs now, and a cancel aimed at job-1 must not stop it.
  EXPECT_EQ(service.cancel("ann", "job-1", "primary").message,
            "Task changed or is not owned by this manager; refresh first.");
  EXPECT_FALSE(ann->abort_event.is_set());
  EXPECT_TRUE(service.cancel("ann", "job-2", "primary").ok);
  // Cancelling raises the agent's abort event, which is how the run is asked to stop.
  EXPECT_TRUE(ann->abort_event.is_set());
}

TEST_F(Station, WritingWorkOutsideARepositoryStaysWithItsParent) {
  agents::RouteRequest spawn = request("implement x");
  // Without a target the request asks for a new child instead of an employee.
  spawn.target_id.clear();
  const agents::RouteDecision decision = service.preview(spawn);
  EXPECT_EQ(decision.action, agents::RouteDecision::Action::parent);
  spawn.role = "reviewer";
  EXPECT_EQ(service.preview(spawn).reason, "Use an isolated child run; preserve employee ownership. Role: reviewer.");
  spawn.capability_tags = {"gpu"};
  EXPECT_EQ(service.preview(spawn).reason, "Child cannot satisfy the declared capabilities and tools.");
  // The gpu tag is still set and still cannot be met, so this answer shows that the role is
  // checked first.
  spawn.role = "chef";
  EXPECT_EQ(service.preview(spawn).reason, "Unknown specialist role.");
}

TEST_F(Station, AnEmptyBatchClosesItsBranch) {
  EXPECT_TRUE(service.route_parallel("primary", {}, {}).empty());
  const auto branches = agents::branches_for("primary");
  // Even a batch without tasks opens a branch; it has to end closed, or it would stay behind as
  // unfinished work.
  ASSERT_EQ(branches.size(), 1);
  EXPECT_EQ(branches[0]->status(), agents::BranchStatus::closed);
}

TEST_F(Station, APanelCloseRunsOnlyWhenConfirmedAgainstTheImpactShown) {
  ASSERT_TRUE(service.deploy("ann", "t1", "primary", factory(std::make_shared<FakeSession>())).ok);
  // One object serves all the runs below, because it keeps the impact last shown between a close
  // and its confirmation.
  StationCommands commands(service, "primary", {}, factory(std::make_shared<FakeSession>()));
  // Takes a new snapshot for each command, as a refreshed panel would. The name must be
  // registered, since the found entry is used without a check.
  const auto row = [&](const std::string& name) {
    const auto [agents, terminals] = service.snapshot();
    const auto found = std::ranges::find(terminals, name, &TerminalView::name);
    return ui::UIItem{.key = "terminal:" + name, .payload = *found};
  };
  const auto run = [&](const std::string& name, const std::string& line) {
    return commands.run({.item = row(name), .prompt = line}).message;
  };
  EXPECT_EQ(run("term0", "close"), "The primary terminal belongs to the CLI; use /exit.");
  EXPECT_EQ(run("t1", "close confirm"), "Closes terminals t1; affected agents: ann. Enter close confirm to proceed.")
      << "a confirmation without a close first only arms";
  EXPECT_EQ(run("t1", "close now"), "Closes terminals t1; affected agents: ann. Enter close confirm to proceed.");
  runtime::register_terminal({.session = std::make_shared<FakeSession>(), .name = "t2", .parent_terminal = "t1"});
  EXPECT_EQ(run("t1", "close confirm"),
            "Closes terminals t1, t2; affected agents: ann. Enter close confirm to proceed.")
      << "what the close would take has changed since it was shown";
  // The previous refusal showed t1 and t2 and armed the close anew, so this confirmation matches
  // what would be closed.
  EXPECT_EQ(run("t1", "close confirm"), "Closed t1 and its owned resources.");
  EXPECT_FALSE(runtime::get_terminal("t1"));
  EXPECT_EQ(commands.run({.prompt = "cancel now"}).message, "Select an agent first.");
  // No row is selected here either, so the missing task text is reported ahead of the missing
  // selection.
  EXPECT_EQ(commands.run({.prompt = "task"}).message, "Enter a task after the command.");
}

TEST(StationPanel, NamesAnEmployeesOwnTerminalAfterIt) {
  // The blank in the first name becomes a hyphen and the final mark is dropped. Where no usable
  // character is left, as in the other two, the fallback is taken.
  for (const auto& [name, terminal] : {std::pair{"Data Bot!", "Data-Bot"}, {"!!!", "AI-3"}, {"", "AI-3"}})
    EXPECT_EQ(terminal_name_for(name, "AI-3"), terminal);
  // Cut to 64 characters, the longest name that a deployment accepts.
  EXPECT_EQ(terminal_name_for(std::string(80, 'x'), "AI-3").size(), 64);
}

}  // namespace
}  // namespace qorvane::fleet
