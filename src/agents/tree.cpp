/*
 * Renders the registered agents as indented text, walking depth first from each agent without a
 * registered parent, under one registry lock held until the text is built.
 */
#include "agents/tree.hpp"

#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "tui/symbols.hpp"

namespace qorvane::agents {
namespace {

std::string line_of(const runtime::AgentInfo& agent, bool is_root) {
  std::string line = agent.id;
  if (agent.status != runtime::AgentStatus::idle) line += fmt::format(" [{}]", to_string(agent.status));
  line += fmt::format(" depth={}", agent.depth);
  if (!is_root && !agent.stationed_terminal.empty()) line += " station=" + agent.stationed_terminal;
  if (!agent.inbox.empty()) line += fmt::format(" inbox={}", agent.inbox.size());
  return line;
}

void add_children(const runtime::AgentInfo& agent, const std::string& prefix, Strings& lines) {
  using namespace tui::symbols;
  // Ids that are no longer registered go before the loop: otherwise a vanished last child would
  // leave no sibling drawn with the closing branch, and `*child` would dereference an empty
  // result.
  Strings ids = agent.child_ids;
  std::erase_if(ids, [](const std::string& id) { return !runtime::get_agent(id); });
  for (const std::string& id : ids) {
    const auto child = runtime::get_agent(id);
    const bool last = id == ids.back();
    lines.push_back(fmt::format("{}{} {}", prefix, last ? TREE_LAST : TREE_BRANCH, line_of(*child, false)));
    add_children(*child, fmt::format("{}{}   ", prefix, last ? " " : TREE_VERT), lines);
  }
}

}  // namespace

std::string build_agents_tree() {
  const auto lock = runtime::lock_registry();
  Strings lines;
  for (const auto& agent : runtime::get_all_agents()) {
    // An agent whose parent has gone is shown as a root instead of dropping out.
    if (runtime::get_agent(agent->parent_id)) continue;
    lines.push_back(line_of(*agent, true));
    add_children(*agent, "", lines);
  }
  return or_default(join(lines, "\n"), "(no agents)");
}

}  // namespace qorvane::agents
