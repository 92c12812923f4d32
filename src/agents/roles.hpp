#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/contract/contract.hpp"

/// The specialists that a sub-agent or an employee can be: `data/agents/roles.json` and `data/prompts/roles/`.
namespace qorvane::agents {

struct SpecialistRole {
  std::string name;
  std::string description;
  std::string color;
  Strings allowed_tools;  ///< empty: all
  std::string output_format;
  int confidence_threshold = 0;  ///< findings rated below it are not to be reported
  std::optional<Contract> default_contract;
};

/// Null when no role has that name.
const SpecialistRole* get_role(std::string_view name);
/// Sorted by name.
const std::vector<SpecialistRole>& list_roles();
/// The persona and its output format; empty for an unknown role.
std::string get_role_system_prompt(std::string_view name);
/// An unknown role allows everything, and no role takes away the tools that an agent reports with.
bool is_tool_allowed_for_role(std::string_view tool, std::string_view role);

}  // namespace qorvane::agents
