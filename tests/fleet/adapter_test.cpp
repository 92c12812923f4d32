#include "fleet/link/adapter.hpp"

#include <gmock/gmock.h>

#include "runtime/agents.hpp"
#include "runtime/child_reports.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "support/fake_session.hpp"

namespace qorvane::fleet::link {
namespace {

using testing::ThrowsMessage;

class Adapter : public testing::Test {
 protected:
  Adapter() {
    runtime::register_terminal({.session = std::make_shared<test::FakeSession>(), .name = "term0"});
    runtime::stop_trigger_scanner();
  }
  static Json invitation(bool created = false) {
    return Json::object({{"id", std::string(32, 'c')}, {"alias", "w"}, {"owner", "primary"}, {"created", created}});
  }
  static Json rows(std::string_view text) { return Json::parse(text); }

  runtime::AgentPtr primary = runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  RuntimeAdapter adapter{Json::object(), [] { return runtime::DepsPtr(); }, [](const std::string&) {}};
};

TEST_F(Adapter, AnInventoryIsImportedWholeOrNotAtAll) {
  for (const auto& [inventory, refusal] :
       {std::pair{R"([{"id": "a", "primary": true, "tools": []}, {"id": "b", "primary": true, "tools": []}])",
                  "Execution terminal must export exactly one primary"},
        {R"([{"id": "a", "primary": true, "tools": []}, {"id": "a", "tools": []}])",
         "Invalid or duplicate exported Agent ID"},
        {R"([{"id": "a/b", "primary": true, "tools": []}])", "Invalid or duplicate exported Agent ID"},
        {R"([{"id": "a", "primary": true, "tools": "all"}])", "Invalid exported tool policy"}}) {
    EXPECT_THAT([&] { adapter.import_child(invitation(), rows(inventory)); }, ThrowsMessage<LinkError>(refusal));
  }
  EXPECT_FALSE(runtime::get_terminal("w"));
  EXPECT_EQ(runtime::get_all_agents().size(), 1);

  adapter.import_child(invitation(), rows(R"([{"id": "primary", "primary": true, "tools": ["fs.read"],
                                              "title": "Lead", "status": "running"}, {"id": "ann", "tools": []}])"));
  const auto linked = runtime::get_agent("w/primary");
  ASSERT_TRUE(linked);
  EXPECT_EQ(runtime::guarded(linked->remote_agent), "primary");
  EXPECT_EQ(runtime::agent_deployment_terminal(linked), "w");
  EXPECT_EQ(runtime::guarded(runtime::get_terminal("w")->parent_terminal), "term0");
  EXPECT_EQ(runtime::guarded(linked->status), runtime::AgentStatus::running);
  EXPECT_EQ(runtime::guarded(runtime::get_agent("w/ann")->role), runtime::AgentRole::pool);
  EXPECT_THAT([&] { adapter.import_child(invitation(), rows(R"([{"id": "primary", "primary": true, "tools": []}])")); },
              ThrowsMessage<LinkError>("Agent proxy name is already in use"));

  adapter.remove_child(invitation());
  EXPECT_FALSE(runtime::get_terminal("w"));
  EXPECT_FALSE(runtime::get_agent("w/primary"));
}

TEST_F(Adapter, ACreatedTerminalKeepsItsSubTerminalWhenReleasedAndLosesItWhenClosed) {
  const auto nested = std::make_shared<test::FakeSession>();
  runtime::register_terminal({.session = nested, .name = "w"});
  EXPECT_THAT([&] { adapter.import_child(invitation(true), rows(R"([{"id": "p", "primary": true, "tools": []}])")); },
              ThrowsMessage<LinkError>("Terminal name is already in use"));
  runtime::set_guarded(runtime::get_terminal("w")->link_creation_id, std::string(32, 'c'));
  adapter.import_child(invitation(true), rows(R"([{"id": "p", "primary": true, "tools": []}])"));
  EXPECT_TRUE(std::dynamic_pointer_cast<LinkedTerminal>(runtime::terminal_session("w")));

  adapter.remove_child(invitation(true));
  EXPECT_EQ(runtime::terminal_session("w"), nested);
  EXPECT_FALSE(nested->closed());

  adapter.import_child(invitation(true), rows(R"([{"id": "p", "primary": true, "tools": []}])"));
  runtime::unregister_terminal("w");
  EXPECT_TRUE(nested->closed()) << "closing the stand-in ends the nested instance too";
}

TEST_F(Adapter, AnInstanceOutOfReachKeepsItsTerminalAndEndsItsJobOnce) {
  const auto nested = std::make_shared<test::FakeSession>();
  nested->print("nested screen");
  runtime::register_terminal({.session = nested, .name = "w"});
  runtime::set_guarded(runtime::get_terminal("w")->link_creation_id, std::string(32, 'c'));
  adapter.import_child(invitation(true), rows(R"([{"id": "primary", "primary": true, "tools": []}])"));
  const auto linked = runtime::get_agent("w/primary");
  adapter.admitted(linked, Json::object({{"job_id", "j1"}}), "wait");

  adapter.offline(invitation(true));
  runtime::scan_terminals();
  const runtime::SessionPtr session = runtime::terminal_session("w");
  ASSERT_TRUE(session) << "the scanner keeps a linked terminal that misses its polls";
  EXPECT_FALSE(session->is_alive());
  EXPECT_EQ(session->full_output(), "nested screen") << "its output is the sub-terminal's";

  adapter.abandon_jobs(invitation(true));
  adapter.abandon_jobs(invitation(true));
  const auto reported = [](const std::string& status) {
    const Json job = Json::object({{"job_id", "j1"}, {"agent", "primary"}, {"status", status}, {"result", "late"}});
    return Json::object({{"inventory", Json::array()}, {"jobs", Json::array({job})}});
  };
  // The instance answers again: the job it still runs is to be cancelled there, and once it has ended so, it is
  // not reported to the manager again.
  EXPECT_EQ(adapter.sync(invitation(true), reported("running")), Strings{"j1"});
  EXPECT_TRUE(adapter.sync(invitation(true), reported("aborted")).empty());
  EXPECT_TRUE(adapter.sync(invitation(true), reported("aborted")).empty());
  const Json::Array inbox = runtime::drain_inbox("primary");
  ASSERT_EQ(inbox.size(), 1) << "the manager hears of the job once";
  EXPECT_EQ(inbox[0]["kind"], "child-error");
  EXPECT_EQ(inbox[0]["status"], "aborted");
  EXPECT_THAT(inbox[0]["error"].str(), testing::HasSubstr("has not answered for 30 s"));
  const auto lock = runtime::lock_registry();
  ASSERT_EQ(linked->assignment_history.size(), 1);
  EXPECT_EQ(linked->assignment_history[0].status, "aborted");
  EXPECT_FALSE(linked->active_assignment);
  EXPECT_TRUE(session->is_alive()) << "a good poll brings it back";
  EXPECT_THAT(std::dynamic_pointer_cast<LinkedTerminal>(session)->job_log(), testing::HasSubstr("w/primary: "));
}

// Given up during a silence, a job that finished there all the same keeps its result: its one history entry
// becomes that end, and the manager hears of it, told that it came after the job was reported aborted.
TEST_F(Adapter, AJobThatFinishedDuringASilenceKeepsItsResult) {
  runtime::register_terminal({.session = std::make_shared<test::FakeSession>(), .name = "w"});
  runtime::set_guarded(runtime::get_terminal("w")->link_creation_id, std::string(32, 'c'));
  adapter.import_child(invitation(true), rows(R"([{"id": "primary", "primary": true, "tools": []}])"));
  const auto linked = runtime::get_agent("w/primary");
  adapter.admitted(linked, Json::object({{"job_id", "j1"}}), "make the file");
  adapter.offline(invitation(true));
  adapter.abandon_jobs(invitation(true));
  const Json done = Json::object({{"job_id", "j1"}, {"agent", "primary"}, {"status", "completed"}, {"result", "ok"}});
  const Json status = Json::object({{"inventory", Json::array()}, {"jobs", Json::array({done})}});
  EXPECT_TRUE(adapter.sync(invitation(true), status).empty());
  EXPECT_TRUE(adapter.sync(invitation(true), status).empty());

  const Json::Array inbox = runtime::drain_inbox("primary");
  ASSERT_EQ(inbox.size(), 2) << "the abandonment, then the real end, once";
  EXPECT_EQ(inbox[0]["kind"], "child-error");
  EXPECT_EQ(inbox[1]["kind"], "child-done");
  EXPECT_EQ(inbox[1]["summary"], "ok");
  EXPECT_THAT(inbox[1]["note"].str(), testing::HasSubstr("reported aborted"));
  EXPECT_THAT(runtime::format_parallel_results({inbox[1]}), testing::HasSubstr("reported aborted"));
  const auto lock = runtime::lock_registry();
  ASSERT_EQ(linked->assignment_history.size(), 1);
  EXPECT_EQ(linked->assignment_history[0].status, "completed");
  EXPECT_EQ(linked->assignment_history[0].result, "ok");
  EXPECT_EQ(linked->result, "ok");
  EXPECT_EQ(linked->status, runtime::AgentStatus::idle);
}

}  // namespace
}  // namespace qorvane::fleet::link
