#include "runtime/agents.hpp"
#include "runtime/ui_hub.hpp"
#include "support/sandbox.hpp"
#include "ui/agents_view/controller.hpp"

namespace qorvane::ui::agents_view {
namespace {

using testing::HasSubstr;

runtime::AgentPtr hire(const std::string& id) {
  runtime::AgentPtr agent = runtime::register_agent({.name = id, .role = runtime::AgentRole::pool});
  runtime::set_guarded(agent->home_terminal, std::string("term0"));
  return agent;
}

std::string picture(AgentsModeController& view, tui::Size size = {120, 40}) {
  return join(view.application().render(size).grid.picture(), "\n");
}

TEST(AgentsView, ShowsAnEmployeeWithoutConversation) {
  hire("rev");
  AgentsModeController view({});
  const std::string shown = picture(view);
  EXPECT_THAT(shown, HasSubstr("No conversation yet")) << shown;
}

}  // namespace
}  // namespace qorvane::ui::agents_view
namespace qorvane::ui::agents_view {
namespace {
TEST(AgentsView, DrawsAWorkingAgent) {
  runtime::AgentPtr boss = runtime::register_agent({.name = "primary", .role = runtime::AgentRole::primary});
  runtime::set_guarded(boss->status, runtime::AgentStatus::thinking);
  runtime::ui_hub().emit(
      {.event_type = "tool_started", .agent_id = "primary", .terminal_name = "term0", .summary = "agent.hire x"});
  runtime::AgentPtr rev = hire("rev");
  runtime::set_guarded(rev->status, runtime::AgentStatus::running);
  AgentsModeController view({});
  const std::string shown = picture(view);
  EXPECT_THAT(shown, HasSubstr("rev")) << shown;
}
}  // namespace
}  // namespace qorvane::ui::agents_view
