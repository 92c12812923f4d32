#include "fleet/link/adapter.hpp"

#include <gmock/gmock.h>

#include "runtime/agents.hpp"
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

}  // namespace
}  // namespace qorvane::fleet::link
