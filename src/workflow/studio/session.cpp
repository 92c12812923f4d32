/*
 * Holds the Studio's outline as an owning tree and answers the lookups, edits and copies made on
 * it. The session owns the top-level nodes, agents own their tasks and children, and the links to
 * parents and to the current agent are plain pointers that must be kept in step with the tree.
 * Edits either build on the current agent, which adding an agent moves along, or name an agent
 * that is searched for depth first. Addresses serve as identity: the outline rows point into the
 * tree, and their keys match those of the nodes. Removing a node therefore makes its rows and keys
 * stale.
 */
#include "workflow/studio/session.hpp"

#include <algorithm>

namespace qorvane::workflow::studio {
namespace {

// Copies the tree below `agent`, linking each copy to its new parent rather than the old one. When
// it passes the agent at `current`, it reports that agent's copy through `current_copy`, which
// otherwise keeps its value.
std::unique_ptr<ZrtAgent> copy_agent(const ZrtAgent& agent, ZrtAgent* parent, const ZrtAgent* current,
                                     ZrtAgent*& current_copy) {
  auto copy = std::make_unique<ZrtAgent>();
  copy->name = agent.name;
  copy->parent = parent;
  copy->prompt_file = agent.prompt_file;
  copy->model = agent.model;
  copy->effort = agent.effort;
  copy->io = agent.io;
  for (const auto& task : agent.tasks) copy->tasks.push_back(std::make_unique<ZrtTask>(*task));
  for (const auto& child : agent.children)
    copy->children.push_back(copy_agent(*child, copy.get(), current, current_copy));
  if (&agent == current) current_copy = copy.get();
  return copy;
}

// Checks the agent itself before its children, so of several agents with the same name the one met
// first wins. The const_cast gives callers an agent they can edit.
ZrtAgent* find_below(const ZrtAgent& agent, std::string_view name) {
  if (agent.name == name) return const_cast<ZrtAgent*>(&agent);
  for (const auto& child : agent.children) {
    if (ZrtAgent* found = find_below(*child, name)) return found;
  }
  return nullptr;
}

std::string not_found(std::string_view name) { return fmt::format("Agent '{}' not found", name); }

// With three tasks, positions 1 to 3 pass and 0 and 4 fail. Callers subtract 1 from the unsigned
// position afterwards, which would wrap for 0.
Outcome check_position(const ZrtAgent& agent, size_t position) {
  if (position >= 1 && position <= agent.tasks.size()) return Outcome::success();
  return Outcome::failure(fmt::format("Index {} out of range (agent has {} tasks)", position, agent.tasks.size()));
}

void add_agent_rows(std::vector<OutlineRow>& rows, ZrtAgent& agent, int depth, const KeySet& collapsed) {
  rows.push_back({.kind = RowKind::agent, .agent = &agent, .parent = agent.parent, .depth = depth});
  // A collapsed agent keeps its own row, so it can be selected and opened again; its tasks and
  // whole sub-tree are left out.
  if (collapsed.contains(&agent)) return;
  for (const auto& task : agent.tasks)
    rows.push_back({.kind = RowKind::task, .task = task.get(), .parent = &agent, .depth = depth + 1});
  for (const auto& child : agent.children) add_agent_rows(rows, *child, depth + 1, collapsed);
}

}  // namespace

std::vector<ZrtTask*> ZrtAgent::all_tasks() const {
  std::vector<ZrtTask*> all;
  for (const auto& task : tasks) all.push_back(task.get());
  for (const auto& child : children) {
    const auto below = child->all_tasks();
    all.insert(all.end(), below.begin(), below.end());
  }
  return all;
}

// Looks at direct children only, not at deeper levels, and returns null when none has the name.
ZrtAgent* ZrtAgent::child(std::string_view child_name) const {
  for (const auto& one : children) {
    if (one->name == child_name) return one.get();
  }
  return nullptr;
}

// Climbs from `other` through the parent links, so the cost is the depth and not the size of the
// tree. Null is never contained.
bool ZrtAgent::contains(const ZrtAgent* other) const {
  for (const ZrtAgent* at = other; at; at = at->parent) {
    if (at == this) return true;
  }
  return false;
}

// Must give the same address as OutlineRow::key() for the same node, because a selected row is
// traced back to its node by this value.
const void* ZrtNode::key() const {
  if (agent) return agent.get();
  if (task) return task.get();
  return separator.get();
}

const void* OutlineRow::key() const {
  if (agent) return agent;
  if (task) return task;
  return separator;
}

ZrtSession ZrtSession::clone() const {
  ZrtSession copy(root_name);
  copy.workflow_io = workflow_io;
  copy.parallel_open = parallel_open;
  for (const ZrtNode& node : nodes) {
    ZrtNode twin;
    // The copy's current agent is set as the matching agent is copied, so it points into the new
    // tree and not the old one. It stays null when the original has none.
    if (node.agent) twin.agent = copy_agent(*node.agent, nullptr, last_agent, copy.last_agent);
    if (node.task) twin.task = std::make_unique<ZrtTask>(*node.task);
    if (node.separator) twin.separator = std::make_unique<ZrtSeparator>(*node.separator);
    copy.nodes.push_back(std::move(twin));
  }
  return copy;
}

std::vector<ZrtTask*> ZrtSession::all_tasks() const {
  std::vector<ZrtTask*> all;
  for (const ZrtNode& node : nodes) {
    // Separators hold no tasks and are passed over.
    if (node.agent) {
      const auto below = node.agent->all_tasks();
      all.insert(all.end(), below.begin(), below.end());
    } else if (node.task) {
      all.push_back(node.task.get());
    }
  }
  return all;
}

std::vector<ZrtAgent*> ZrtSession::top_level_agents() const {
  std::vector<ZrtAgent*> agents;
  for (const ZrtNode& node : nodes) {
    if (node.agent) agents.push_back(node.agent.get());
  }
  return agents;
}

ZrtAgent* ZrtSession::find_agent(std::string_view name) const {
  for (ZrtAgent* agent : top_level_agents()) {
    if (ZrtAgent* found = find_below(*agent, name)) return found;
  }
  return nullptr;
}

// The first name must be a top-level agent and each further one a direct child of the agent before
// it. For {"A", "B"} that is B directly under A; the first name that is missing ends the walk with
// null.
ZrtAgent* ZrtSession::find_agent_by_path(const Strings& names) const {
  if (names.empty()) return nullptr;
  ZrtAgent* at = nullptr;
  for (ZrtAgent* agent : top_level_agents()) {
    if (agent->name == names[0]) {
      at = agent;
      break;
    }
  }
  for (size_t i = 1; at && i < names.size(); ++i) at = at->child(names[i]);
  return at;
}

Outcome ZrtSession::add_agent(const std::string& name) {
  for (const ZrtAgent* agent : top_level_agents()) {
    if (agent->name == name) return Outcome::failure(fmt::format("Agent '{}' already exists at top level", name));
  }
  auto agent = std::make_unique<ZrtAgent>();
  agent->name = name;
  last_agent = agent.get();
  nodes.push_back({.agent = std::move(agent)});
  return Outcome::success();
}

// The new child becomes the current agent, so repeated calls nest: with A current, adding B and
// then C puts C under B.
Outcome ZrtSession::add_child_agent(const std::string& name) {
  if (!last_agent) return Outcome::failure("Create a parent #agent# first");
  if (last_agent->child(name))
    return Outcome::failure(fmt::format("Agent '{}' already exists under #{}#", name, last_agent->name));
  auto agent = std::make_unique<ZrtAgent>();
  agent->name = name;
  agent->parent = last_agent;
  // The address is taken before the move empties `agent`; the object itself stays where it is.
  ZrtAgent* added = agent.get();
  last_agent->children.push_back(std::move(agent));
  last_agent = added;
  return Outcome::success();
}

ZrtTask* ZrtSession::add_task(const std::string& text) {
  if (!last_agent) return nullptr;
  last_agent->tasks.push_back(std::make_unique<ZrtTask>(ZrtTask{.text = text}));
  return last_agent->tasks.back().get();
}

ZrtSeparator& ZrtSession::toggle_parallel() {
  // The kind is read before the flag flips: with no block open this adds a parallel marker and
  // opens one, and the next call adds the end.
  const SeparatorKind kind = parallel_open ? SeparatorKind::end : SeparatorKind::parallel;
  parallel_open = !parallel_open;
  nodes.push_back({.separator = std::make_unique<ZrtSeparator>(ZrtSeparator{kind})});
  return *nodes.back().separator;
}

Outcome ZrtSession::insert_task(std::string_view agent_name, size_t position, const std::string& text) {
  ZrtAgent* agent = find_agent(agent_name);
  if (!agent) return Outcome::failure(not_found(agent_name));
  // With three tasks, position 2 gives index 1 and position 9 is cut to 3, which appends. The test
  // for 0 keeps the unsigned subtraction from wrapping.
  const size_t at = std::min(position == 0 ? 0 : position - 1, agent->tasks.size());
  agent->tasks.insert(agent->tasks.begin() + static_cast<std::ptrdiff_t>(at),
                      std::make_unique<ZrtTask>(ZrtTask{.text = text}));
  return Outcome::success();
}

Outcome ZrtSession::delete_task(std::string_view agent_name, size_t position) {
  ZrtAgent* agent = find_agent(agent_name);
  if (!agent) return Outcome::failure(not_found(agent_name));
  if (Outcome position_ok = check_position(*agent, position); !position_ok) return position_ok;
  agent->tasks.erase(agent->tasks.begin() + static_cast<std::ptrdiff_t>(position - 1));
  return Outcome::success();
}

Outcome ZrtSession::replace_task(std::string_view agent_name, size_t position, const std::string& text) {
  ZrtAgent* agent = find_agent(agent_name);
  if (!agent) return Outcome::failure(not_found(agent_name));
  if (Outcome position_ok = check_position(*agent, position); !position_ok) return position_ok;
  // Changes the text in place, so the task keeps its address and its key.
  agent->tasks[position - 1]->text = text;
  return Outcome::success();
}

Outcome ZrtSession::append_task_to(std::string_view agent_name, const std::string& text) {
  ZrtAgent* agent = find_agent(agent_name);
  if (!agent) return Outcome::failure(not_found(agent_name));
  agent->tasks.push_back(std::make_unique<ZrtTask>(ZrtTask{.text = text}));
  return Outcome::success();
}

// Unlike add_child_agent, this leaves the current agent as it is.
Outcome ZrtSession::append_child_to(std::string_view parent_name, const std::string& child_name) {
  ZrtAgent* parent = find_agent(parent_name);
  if (!parent) return Outcome::failure(not_found(parent_name));
  if (parent->child(child_name))
    return Outcome::failure(fmt::format("Agent '{}' already exists under #{}#", child_name, parent_name));
  auto agent = std::make_unique<ZrtAgent>();
  agent->name = child_name;
  agent->parent = parent;
  parent->children.push_back(std::move(agent));
  return Outcome::success();
}

// Walks from the back, so the last separator decides: an end or no separator at all means closed,
// a parallel marker means open.
void ZrtSession::recompute_parallel_open() {
  parallel_open = false;
  for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
    if (node->separator) {
      parallel_open = node->separator->kind == SeparatorKind::parallel;
      return;
    }
  }
}

// The rows hold plain pointers into the session and are valid only while the nodes they name live.
std::vector<OutlineRow> outline_rows(const ZrtSession& session, const KeySet& collapsed) {
  std::vector<OutlineRow> rows;
  for (const ZrtNode& node : session.nodes) {
    if (node.agent) {
      add_agent_rows(rows, *node.agent, 0, collapsed);
    } else if (node.task) {
      rows.push_back({.kind = RowKind::task, .task = node.task.get()});
    } else {
      rows.push_back({.kind = RowKind::separator, .separator = node.separator.get()});
    }
  }
  return rows;
}

}  // namespace qorvane::workflow::studio
