/*
 * Finds agent names that would collide when branches of a fan-out run at the same time. The edges
 * give each fan-out's branches, the bound files give the names a node declares, and nodes
 * exclusive to different branches are compared pairwise. The result is a list of messages, empty
 * when nothing clashes. Files are read lazily, for nodes that get compared, and at most once per
 * node.
 */
#include <map>
#include <set>

#include "workflow/source_file.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrn/node.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrn::detail {
namespace {

void collect_names(const Json& nodes, std::set<std::string>& names) {
  for (const Json& node : nodes.items()) {
    if (node["type"].str() == "agent") names.insert(node["name"].str());
    // Agents nested in a body count like those at top level, and the set keeps a name repeated
    // within one file once.
    collect_names(node["body"], names);
  }
}

/// The agent names a bound file declares, at any depth; none for a tool, or a file that cannot be read
/// or parsed (its run reports that itself).
std::set<std::string> declared_agents(const std::string& graph_path, const Json& node) {
  std::set<std::string> names;
  const std::string& file = node["file"].str();
  if (!tool_binding(file).empty()) return names;
  // Names are collected after the parse has succeeded, so a failure to read or parse leaves the
  // set empty and the node takes part in no clash.
  best_effort("collect the names of a node file",
              [&] { collect_names(zrt::parse(read_source_file(resolve_node_file(graph_path, file))), names); });
  return names;
}

/// What one fan-out's branches hold: each node reached from a branch's first node before the join, kept
/// only when no other branch reaches it too, since a node shared by branches does not run beside itself.
std::vector<Strings> branch_members(const std::map<std::string, Strings>& next, const Strings& targets,
                                    const std::string& source, const std::string& join) {
  std::vector<std::set<std::string>> reached;
  for (const std::string& target : targets) {
    std::set<std::string> seen;
    Strings stack{target};
    while (!stack.empty()) {
      const std::string at = stack.back();
      stack.pop_back();
      // The join ends a branch, as what follows it runs after the branches. Stopping at the source
      // keeps a loop back to it from entering the sibling branches, and `seen` ends any other
      // cycle.
      if (at == join || at == source || !seen.insert(at).second) continue;
      if (const auto found = next.find(at); found != next.end())
        stack.insert(stack.end(), found->second.begin(), found->second.end());
    }
    reached.push_back(std::move(seen));
  }
  std::vector<Strings> members(reached.size());
  for (size_t branch = 0; branch < reached.size(); ++branch) {
    for (const std::string& id : reached[branch]) {
      // Compares addresses, not contents, so that two branches with equal sets still count as
      // different. With S fanning out to A and B, and both leading to C before the join, C is
      // dropped and the branches hold {A} and {B}.
      const bool shared = std::ranges::any_of(
          reached, [&](const auto& other) { return &other != &reached[branch] && other.contains(id); });
      if (!shared) members[branch].push_back(id);
    }
  }
  return members;
}

}  // namespace

Strings batch_name_clashes(const Json& statements, const std::string& graph_path) {
  const Graph graph = as_graph(statements);
  std::map<std::string, Strings> next;
  std::map<std::string, Strings> fans;
  Strings order;  // the nodes in the order of their statements
  std::map<std::string, const Json*> by_id;
  for (const Json& node : graph.nodes.items()) {
    order.push_back(node["id"].str());
    by_id.emplace(node["id"].str(), &node);
  }
  for (const Json& edge : graph.edges.items()) {
    next[edge["from"].str()].push_back(edge["to"].str());
    // Fan-out edges are in `next` as well, so the walk through a branch also follows a fan-out
    // nested in it.
    if (edge["fanout"].as_bool()) fans[edge["from"].str()].push_back(edge["to"].str());
  }
  const Json joins = fanout_joins(graph.nodes, graph.edges);
  std::map<std::string, std::set<std::string>> names;
  // Caches the names by node id, and an id without a statement gets an empty set. The returned
  // reference stays valid while later calls add entries, because a `std::map` does not move its
  // elements; the loop below relies on this when it holds `theirs` across the next call.
  const auto names_of = [&](const std::string& id) -> const std::set<std::string>& {
    auto found = names.find(id);
    if (found == names.end()) {
      const auto node = by_id.find(id);
      found =
          names.emplace(id, node == by_id.end() ? std::set<std::string>{} : declared_agents(graph_path, *node->second))
              .first;
    }
    return found->second;
  };
  const auto position = [&](const std::string& id) { return std::ranges::find(order, id) - order.begin(); };

  Strings messages;
  std::set<std::pair<std::string, std::string>> reported;
  for (const std::string& source : order) {
    const auto fan = fans.find(source);
    // A single target has no sibling to run beside.
    if (fan == fans.end() || fan->second.size() < 2) continue;
    const std::vector<Strings> branches = branch_members(next, fan->second, source, joins[source].str());
    for (size_t left = 0; left < branches.size(); ++left) {
      for (size_t right = left + 1; right < branches.size(); ++right) {
        for (const std::string& a : branches[left]) {
          for (const std::string& b : branches[right]) {
            // Puts the pair in statement order whichever branch each node came from, so `reported`
            // recognises it again and the message is attached to the later node.
            const auto [first, second] = position(a) < position(b) ? std::pair{a, b} : std::pair{b, a};
            const std::set<std::string>& theirs = names_of(first);
            const auto shared =
                std::ranges::find_if(names_of(second), [&](const std::string& n) { return theirs.contains(n); });
            // The pair is recorded after a clash is found, and one that two fan-outs both reach is
            // reported for the first of them. Each pair gets one message with the first shared
            // name in sorted order: {"lint", "test"} against {"docs", "lint", "test"} names
            // "lint".
            if (shared == names_of(second).end() || !reported.emplace(first, second).second) continue;
            messages.push_back(fmt::format(
                "#{}#: runs beside #{}# (branches of the fan-out at #{}#), and both bind files that declare agent "
                "#{}#; an agent's id is its declared name, so the second to start fails with \"agent id '{}' is "
                "already in use\". Parallel branches need distinct agent names.",
                second, first, source, *shared, *shared));
          }
        }
      }
    }
  }
  return messages;
}

}  // namespace qorvane::workflow::zrn::detail
