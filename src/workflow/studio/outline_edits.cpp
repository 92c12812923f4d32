// The edits that the Studio's forms and its delete make to the outline.
#include "workflow/studio/session.hpp"

namespace qorvane::workflow::studio {
namespace {

// Finds the item by its address, not its content, so two tasks with the same text stay distinct.
// Erasing the owning pointer destroys the object, so `item` and each row that names it dangle
// afterwards; an address not in the list erases nothing.
template <typename T>
void erase_owned(std::vector<std::unique_ptr<T>>& list, const T* item) {
  std::erase_if(list, [item](const std::unique_ptr<T>& one) { return one.get() == item; });
}

// Looks among the top-level nodes only and gives end() when no node has the key. The callers erase
// the result unchecked, so the key must belong to a node that is still in the list.
std::vector<ZrtNode>::iterator top_level(std::vector<ZrtNode>& nodes, const void* key) {
  return std::ranges::find_if(nodes, [key](const ZrtNode& node) { return node.key() == key; });
}

/// A parallel block's boundaries go together: the other one of the pair at `at`, if there is one.
std::vector<ZrtNode>::iterator partner_of(std::vector<ZrtNode>& nodes, std::vector<ZrtNode>::iterator at) {
  // An opening marker pairs with the first end after it, and an end with the nearest opening
  // marker before it. In parallel, A, end, parallel, B, end, the second end walks back past B to
  // the second parallel and never reaches the first block.
  if (at->separator->kind == SeparatorKind::parallel) {
    return std::find_if(at + 1, nodes.end(), [](const ZrtNode& node) {
      return node.separator && node.separator->kind == SeparatorKind::end;
    });
  }
  for (auto back = at; back != nodes.begin();) {
    --back;
    if (back->separator && back->separator->kind == SeparatorKind::parallel) return back;
  }
  return nodes.end();
}

EditOutcome taken(const std::string& name) {
  return EditOutcome::refused(fmt::format("Agent '{}' already exists here", name));
}

}  // namespace

ZrtAgent* owning_agent(const OutlineRow* row) {
  if (!row) return nullptr;
  return row->agent ? row->agent : row->parent;
}

bool name_taken(const ZrtSession& session, const ZrtAgent* parent, const std::string& name, const ZrtAgent* renamed) {
  if (parent) {
    const ZrtAgent* found = parent->child(name);
    return found && found != renamed;
  }
  return std::ranges::any_of(session.top_level_agents(),
                             [&](const ZrtAgent* agent) { return agent != renamed && agent->name == name; });
}

EditOutcome add_task_at(ZrtSession& session, const OutlineRow* row, const std::string& text) {
  // Without a row, or on a separator, the current agent takes the task. A task at the top level
  // has no owner, so its row is refused even when there is a current agent.
  ZrtAgent* agent = !row || row->separator ? session.last_agent : owning_agent(row);
  if (!agent) return EditOutcome::refused("Select or create an Agent first");
  agent->tasks.push_back(std::make_unique<ZrtTask>(ZrtTask{.text = text}));
  session.last_agent = agent;
  return EditOutcome::done("✓ Task added");
}

EditOutcome add_agent_at(ZrtSession& session, const OutlineRow* row, const std::string& name) {
  ZrtAgent* parent = owning_agent(row);
  if (name_taken(session, parent, name)) return taken(name);
  auto agent = std::make_unique<ZrtAgent>();
  agent->name = name;
  agent->parent = parent;
  session.last_agent = agent.get();
  if (parent) {
    parent->children.push_back(std::move(agent));
  } else {
    session.nodes.push_back({.agent = std::move(agent)});
  }
  return EditOutcome::done("✓ Agent added");
}

EditOutcome change_at(ZrtSession& session, const OutlineRow* row, const std::string& text) {
  if (!row) return EditOutcome::refused("Nothing selected");
  if (row->task) {
    row->task->text = text;
    return EditOutcome::done("✓ Task updated");
  }
  if (!row->agent) return EditOutcome::refused("Parallel boundaries cannot be renamed");
  // The agent's own entry is left out of the check, so entering its present name again is
  // accepted.
  if (name_taken(session, row->agent->parent, text, row->agent)) return taken(text);
  row->agent->name = text;
  return EditOutcome::done("✓ Agent renamed");
}

EditOutcome remove_at(ZrtSession& session, const OutlineRow* row) {
  if (!row) return EditOutcome::refused("Nothing selected");
  auto& nodes = session.nodes;
  if (row->task) {
    if (row->parent) {
      erase_owned(row->parent->tasks, row->task);
    } else {
      nodes.erase(top_level(nodes, row->task));
    }
  } else if (row->agent) {
    // Must come before the erase: contains() climbs the parent links from the current agent, which
    // may be among those about to be destroyed. The parent then becomes current, or none for a
    // top-level agent.
    if (row->agent->contains(session.last_agent)) session.last_agent = row->agent->parent;
    if (row->agent->parent) {
      erase_owned(row->agent->parent->children, row->agent);
    } else {
      nodes.erase(top_level(nodes, row->agent));
    }
  } else {
    const auto at = top_level(nodes, row->separator);
    const auto partner = partner_of(nodes, at);
    // Erasing from the vector invalidates the iterators at and after that point, so the partner is
    // remembered by key and looked up again.
    const void* partner_key = partner == nodes.end() ? nullptr : partner->key();
    nodes.erase(at);
    if (partner_key) nodes.erase(top_level(nodes, partner_key));
    session.recompute_parallel_open();
  }
  return EditOutcome::done("✓ Deleted  ·  u to undo");
}

}  // namespace qorvane::workflow::studio
