#pragma once

#include <optional>
#include <string>

#include "runtime/agent_info.hpp"

namespace qorvane::agents {

/// Any text may be empty.
struct HireRequest {
  std::string caller_id;
  int caller_depth = 0;
  std::string name;     ///< the employee's id
  std::string profile;  ///< a specialist role
  std::string prompt;
  std::string model;
  std::string provider;
  std::string terminal;          ///< where to deploy it
  std::optional<Strings> tools;  ///< none: the role's, else all
  bool inherit_tools = false;    ///< no list at all: whatever the process offers when it works
  /// The tools that the hiring agent's own lists leave it, where they limit it: the employee never holds more,
  /// in this run or a later one.
  std::optional<Strings> caller_limit;
  Json session = Json::object();
  Event cancel;
  /// The caller has already found the model in the gateway's list, with its provider.
  bool model_checked = false;
  /// The prompt of an employee hired with neither a prompt nor a role; `{id}` and `{home}` are filled.
  std::string default_prompt = "prompts/agents/employee.md";
};

/// The employee could not be stationed on the requested terminal, and was removed again.
struct DeploymentRefused : ValueError {
  DeploymentRefused(std::string id, const std::string& message) : ValueError(message), agent_id(std::move(id)) {}
  std::string agent_id;
};

/// Registers and saves a persistent employee, and starts no work. Throws ValueError with the
/// refusal, and then leaves nothing behind.
runtime::AgentPtr hire_employee(const HireRequest& request);

}  // namespace qorvane::agents
