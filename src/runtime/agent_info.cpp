/*
 * Names the roles and statuses of agents, sorts the statuses into working and finished, and reads
 * an agent's terminals and hired flag under the registry lock.
 */
#include "runtime/agent_info.hpp"

#include "base/enum_names.hpp"

namespace qorvane::runtime {
namespace {

// Both lists follow the order of the enumerators in the header; a new enumerator needs its name at
// the same place and a larger count.
constexpr EnumNames<AgentRole, 4> roles{{"primary", "pool", "deployed", "subagent"}};
constexpr EnumNames<AgentStatus, 8> statuses{
    {"idle", "thinking", "queued", "running", "waiting", "done", "error", "aborted"}};

}  // namespace

std::string_view to_string(AgentRole role) { return roles.name(role); }
std::string_view to_string(AgentStatus status) { return statuses.name(status); }
std::optional<AgentStatus> parse_agent_status(std::string_view text) { return statuses.parse(text); }
std::optional<AgentRole> parse_agent_role(std::string_view text) { return roles.parse(text); }

// Defined by exclusion: a status added later counts as working unless `is_finished` names it.
bool is_working(AgentStatus status) { return status != AgentStatus::idle && !is_finished(status); }

bool is_finished(AgentStatus status) {
  return status == AgentStatus::done || status == AgentStatus::error || status == AgentStatus::aborted;
}

std::string agent_deployment_terminal(const AgentPtr& agent) {
  if (!agent) return {};
  const RegistryLock lock = lock_registry();
  return or_default(agent->deployment_terminal, agent->stationed_terminal);
}

std::string agent_scope_terminal(const AgentPtr& agent) {
  if (!agent) return {};
  const RegistryLock lock = lock_registry();
  // `agent_deployment_terminal` locks the registry again, so this relies on a lock that one thread
  // may take twice.
  return or_default(agent_deployment_terminal(agent), agent->home_terminal);
}

bool is_hired_employee(const AgentInfo& agent) { return guarded(agent.state)->flag("_persisted_employee"); }

}  // namespace qorvane::runtime
