#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/agent_info.hpp"

/// Who should do a task. Pure functions of plain records, so that a decision can be previewed.
namespace qorvane::agents {

struct RouteRequest {
  std::string owner_id;  ///< the manager
  std::string task;
  std::string request_id;
  std::string session_id;
  std::string run_id;
  std::string target_id;  ///< empty: any employee
  std::string role;       ///< empty: any specialist
  Strings required_tools;
  Strings capability_tags;
  bool allow_spawn = true;
  bool reuse_employee = false;  ///< whether an employee may be picked without being named
  std::string group_id;
  int concurrency_limit = 0;

  bool operator==(const RouteRequest&) const = default;
};

struct Candidate {
  std::string id;
  std::string parent_id;
  runtime::AgentRole role = runtime::AgentRole::pool;
  std::string specialist_role;
  Strings tags;
  runtime::AgentToolPolicy tool_policy;
  bool busy = false;
  bool terminated = false;
  bool terminal_alive = true;
};

struct RouteDecision {
  enum class Action { assign, spawn, parent, reject };
  Action action = Action::reject;
  std::string agent_id;  ///< for `assign`
  std::string reason;
};

/// "assign", "spawn", "parent" or "reject".
std::string_view action_name(RouteDecision::Action action);
RouteDecision decide(const RouteRequest& request, std::vector<Candidate> candidates, bool can_spawn);
/// "reviewer" or "explorer" when the task's leading action is plainly theirs, else empty.
std::string suggest_role(std::string_view task);

}  // namespace qorvane::agents
