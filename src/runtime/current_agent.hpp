#pragma once

#include <string>

#include "base/scope.hpp"
#include "runtime/agent_info.hpp"

/// Whom the user talks to, who acts on this thread, and who owns which terminal.
namespace qorvane::runtime {

/// Null when none is selected or it has gone.
AgentPtr get_current_agent();
/// "primary" when none is selected.
std::string get_current_agent_id();
void set_current_agent_id(const std::string& id);
/// Selects a registered agent and remembers the choice for this terminal.
bool switch_to_agent(const std::string& id);
/// Selects the remembered agent if it is registered, else the default. Returns the id selected.
std::string restore_current_agent(const std::string& default_id = {});

/// The agent whose turn runs on this thread; empty for none.
std::string get_thread_agent_id();
/// Binds an agent to this thread until the scope ends. Bindings nest.
ScopeExit thread_agent(const std::string& id);
/// The thread's own agent, else the current one: whom an event or a question belongs to.
std::string acting_agent_id();

/// Makes the agent the owner of a live, free terminal's shell.
bool station_agent(const std::string& id, const std::string& terminal_name);
/// Why `station_agent` would refuse, or empty when it would not.
std::string station_refusal(const std::string& id, const std::string& terminal_name);
void unstation_agent(const std::string& id);

}  // namespace qorvane::runtime
