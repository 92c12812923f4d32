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
  Json session = Json::object();
  Event cancel;
};

/// Registers and saves a persistent employee, and starts no work. Throws ValueError with the
/// refusal, and then leaves nothing behind.
runtime::AgentPtr hire_employee(const HireRequest& request);

}  // namespace qorvane::agents
