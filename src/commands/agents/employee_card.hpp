#pragma once

#include <string>

#include "base/text.hpp"
#include "runtime/agent_info.hpp"
#include "tui/renderable.hpp"

namespace qorvane::commands {

/// What an agent is and what it does, in three sections.
tui::Block employee_card(const runtime::AgentPtr& agent);
/// Prints the card in a panel.
void print_employee_card(const runtime::AgentPtr& agent, const std::string& title, const std::string& border);
/// The plain forms of `/agents`: every agent by role with no argument, one agent's card with its id or name. Also
/// what the Agents view shows in its place when it cannot run.
void print_agents_plain(const Strings& args);

}  // namespace qorvane::commands
