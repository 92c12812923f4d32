#pragma once

#include <string>

#include "runtime/agent_info.hpp"

namespace qorvane::commands {

/// What an agent is and what it does, in three sections: console markup.
std::string employee_card(const runtime::AgentPtr& agent);
/// Prints the card in a panel.
void print_employee_card(const runtime::AgentPtr& agent, const std::string& title, const std::string& border);

}  // namespace qorvane::commands
