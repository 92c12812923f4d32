/*
 * Keeps one shared list of open approval questions, each stored with the ancestors its agent had
 * when it asked, so that the queries can answer for a whole branch without walking the agent tree.
 */
#include "runtime/approval_waits.hpp"

#include <list>

#include "base/locked.hpp"
#include "runtime/agents.hpp"

namespace qorvane::runtime {
namespace {

struct Mark {
  std::string agent_id;
  Strings ancestors;
  std::string text;
};

Locked<std::list<Mark>> marks;

}  // namespace

ScopeExit mark_awaiting_approval(const std::string& agent_id, std::string text) {
  if (agent_id.empty()) return {};
  Mark mark{agent_id, agent_ancestry(agent_id, /*include_self=*/false), std::move(text)};
  const auto all = marks.lock();
  // List iterators survive other insertions and erasures, so overlapping waits can end in any
  // order.
  return ScopeExit([entry = all->insert(all->end(), std::move(mark))] { marks.lock()->erase(entry); });
}

bool is_awaiting_approval(const std::string& agent_id) {
  return std::ranges::any_of(
      *marks.lock(), [&](const Mark& mark) { return mark.agent_id == agent_id || has_item(mark.ancestors, agent_id); });
}

std::string approval_text_for(const std::string& agent_id) {
  std::string text;
  const auto all = marks.lock();
  // The agent's own question wins over a sub-agent's, even one marked earlier, so an ancestor
  // match doesn't end the loop.
  for (const Mark& mark : *all) {
    if (mark.agent_id == agent_id) return mark.text;
    if (has_item(mark.ancestors, agent_id)) text = "a sub-agent is waiting for your approval";
  }
  return text;
}

}  // namespace qorvane::runtime
