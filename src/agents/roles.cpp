/*
 * Reads the role table once and answers every lookup from it. The list is not changed after
 * loading, so the pointers from `get_role` stay valid until the process ends. The prompt and the
 * tool check both start from that lookup.
 */
#include "agents/roles.hpp"

#include "base/data.hpp"
#include "base/lists.hpp"

namespace qorvane::agents {
namespace {

std::vector<SpecialistRole> load_roles() {
  std::vector<SpecialistRole> roles;
  for (const Json& record : data_json("agents/roles.json").items()) {
    roles.push_back({.name = record["name"].str(),
                     .description = record["description"].str(),
                     .color = record["color"].str(),
                     .allowed_tools = record["allowed_tools"].strings(),
                     .output_format = record["output_format"].str(),
                     .confidence_threshold = static_cast<int>(record["confidence_threshold"].as_int()),
                     .default_contract = normalize(record["default_contract"])});
  }
  std::ranges::sort(roles, {}, &SpecialistRole::name);
  return roles;
}

}  // namespace

const std::vector<SpecialistRole>& list_roles() {
  // Loaded by the first caller while concurrent ones wait. If loading throws, the next call tries
  // again.
  static const std::vector<SpecialistRole> roles = load_roles();
  return roles;
}

const SpecialistRole* get_role(std::string_view name) { return find_by(list_roles(), &SpecialistRole::name, name); }

std::string get_role_system_prompt(std::string_view name) {
  const SpecialistRole* role = get_role(name);
  // Returning here keeps an unknown name from being built into a prompt path.
  if (!role) return {};
  return fmt::format("{}\n\n\n## Required Output Format\n{}", data_prompt(fmt::format("prompts/roles/{}.md", name)),
                     role->output_format);
}

bool is_tool_allowed_for_role(std::string_view tool, std::string_view role) {
  // An agent that cannot report is hung, not contained.
  if (is_one_of(tool, {"task.complete", "agent.ask_parent", "agent_return"})) return true;
  const SpecialistRole* known = get_role(role);
  // An unknown role and an empty list both mean no restriction, so a misspelt role limits nothing.
  return !known || known->allowed_tools.empty() || has_item(known->allowed_tools, tool);
}

}  // namespace qorvane::agents
