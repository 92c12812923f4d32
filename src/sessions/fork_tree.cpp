/*
 * Arranges saved records as a tree of sessions and their forks, and flattens it into rows with the
 * lines drawn in front. Records are grouped into one node per session, and each node gets a parent
 * from a named id or from its fork lineage. Cycles are cut before the nodes are linked, then
 * siblings are sorted and laid out depth first. The grouping relies on records that arrive newest
 * first.
 */
#include "sessions/fork_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/sort.hpp"
#include "runtime/session_id.hpp"
#include "sessions/lifecycle.hpp"
#include "tui/symbols.hpp"

namespace qorvane::sessions {
namespace {

/// How a record tells its parent; the stronger evidence wins.
enum class Evidence { none, lineage, named };

struct Node {
  std::string key;
  std::vector<SavedSession> records;  ///< newest first
  std::string branch_name;
  std::string parent;
  Evidence evidence = Evidence::none;
  std::vector<Node*> children;
  double recency = 0;
};

Strings lineage_of(const SavedSession& record) {
  const Strings lineage = record.lineage();
  // A fork without a lineage gets one of a single step, its own name.
  return lineage.empty() && record.is_fork() ? runtime::normalize_fork_lineage(Json::array({record["fork_name"]}))
                                             : lineage;
}

std::string session_key(const SavedSession& record, size_t position) {
  // A legacy fork carries its parent's session id, and by that it would fall into the parent's
  // node.
  if (is_legacy_fork(record.json())) return record.identity();
  return record["session_id"].str_or(record["id"].str_or(fmt::format("unnamed:{}", position)));
}

class Forest {
 public:
  explicit Forest(const std::vector<SavedSession>& choices) {
    // This index must be complete before the first add, because a newer record may need the key of
    // an older fork further down the list.
    for (size_t i = 0; i < choices.size(); ++i) {
      const Strings lineage = lineage_of(choices[i]);
      if (choices[i].is_fork() && !lineage.empty()) fork_at_[lineage] = session_key(choices[i], i);
    }
    for (size_t i = 0; i < choices.size(); ++i) add(choices[i], i);
    // Nodes in a cycle would hang below each other and under no root, and so get no row. If A and
    // B name each other and A comes first, A loses its parent and becomes a root, and B stays
    // below it.
    for (Node* node : in_order_) {
      if (leads_into_cycle(*node)) node->parent.clear();
    }
    for (Node* node : in_order_) {
      // A parent that is not among the choices makes the node a root.
      Node* parent = find(node->parent);
      (parent ? parent->children : roots_).push_back(node);
    }
    sort_by_recency(roots_);
  }

  std::vector<TreeRow> rows() const {
    std::vector<TreeRow> rows;
    for (const Node* root : roots_) lay_out(*root, "", "", rows);
    return rows;
  }

 private:
  Node* find(const std::string& key) {
    const auto found = nodes_.find(key);
    return found == nodes_.end() ? nullptr : &found->second;
  }

  std::string fork_at(const Strings& lineage) const {
    const auto found = fork_at_.find(lineage);
    return found == fork_at_.end() ? "" : found->second;
  }

  void add(const SavedSession& record, size_t position) {
    const Strings lineage = lineage_of(record);
    // A record with a lineage but no session id of its own joins the fork of that lineage. If
    // there is none, all such records of one lineage share a made-up key.
    const bool by_lineage = !record.is_fork() && record["session_id"].str().empty() && !lineage.empty();
    const std::string key = by_lineage ? or_default(fork_at(lineage), "legacy-lineage:" + join(lineage, "\x1f"))
                                       : session_key(record, position);
    const auto [entry, created] = nodes_.try_emplace(key, Node{.key = key});
    Node& node = entry->second;
    // Keeps the order of first appearance, which the map, sorted by key, would lose.
    if (created) in_order_.push_back(&node);
    node.records.push_back(record);
    // Older records come later and overwrite, so the oldest name that is not empty stays.
    node.branch_name = or_default(record.branch_name(), node.branch_name);
    weigh_parent(node, record, lineage);
  }

  void weigh_parent(Node& node, const SavedSession& record, const Strings& lineage) const {
    // The fork one step up: for lineage [x, y] it is the one with lineage [x].
    const std::string above = lineage.empty() ? "" : fork_at({lineage.begin(), lineage.end() - 1});
    std::string parent = named_parent(record.json());
    Evidence evidence = Evidence::lineage;
    // A record that names no parent, or its own node, leaves only the lineage to go by.
    if (parent.empty() || parent == node.key) {
      parent = above;
    } else if (is_legacy_fork(record.json())) {
      // A legacy fork names only the top session, so a fork found through the lineage is more
      // exact.
      parent = or_default(above, parent);
    } else {
      evidence = Evidence::named;
    }
    // Weaker evidence does not replace stronger. Equal evidence does, so the older record decides.
    if (parent.empty() || parent == node.key || evidence < node.evidence) return;
    node.parent = parent;
    node.evidence = evidence;
  }

  bool leads_into_cycle(const Node& start) {
    std::set<const Node*> visited;
    for (const Node* node = &start; node; node = find(node->parent)) {
      if (!visited.insert(node).second) return true;
    }
    return false;
  }

  /// Returns the newest time in all their subtrees.
  static double sort_by_recency(std::vector<Node*>& siblings) {
    for (Node* node : siblings) {
      // The children come first, since a node counts as recent as its newest descendant. A root of
      // time 100 with a fork of 300 is listed before a root of 200.
      node->recency = std::max(node->records.front().timestamp(), sort_by_recency(node->children));
    }
    stable_sort_by(siblings, &Node::recency, std::greater());
    return siblings.empty() ? 0 : siblings.front()->recency;
  }

  static void lay_out(const Node& node, const std::string& prefix, const std::string& indent,
                      std::vector<TreeRow>& rows) {
    namespace symbols = tui::symbols;
    rows.push_back({node.records.front(), prefix, node.branch_name});
    std::vector<SavedSession> fork_points;
    // The newest record stands for the session. Of the older ones only forks get rows, as the
    // points where it was forked.
    std::ranges::copy_if(std::span(node.records).subspan(1), std::back_inserter(fork_points), &SavedSession::is_fork);
    size_t left = fork_points.size() + node.children.size();
    // Counts down the rows still to come, so it must be called once for each, in drawing order.
    // With one fork point and two children, the third call reaches 0 and draws the closing line.
    const auto next_prefix = [&] { return indent + (--left == 0 ? symbols::TREE_LAST : symbols::TREE_BRANCH) + " "; };
    for (const SavedSession& point : fork_points) rows.push_back({point, next_prefix(), point.branch_name(), false});
    for (const Node* child : node.children) {
      // Taken before the call below, because the count it lowers tells whether this child is the
      // last and its descendants need a blank instead of a vertical line.
      const std::string child_prefix = next_prefix();
      lay_out(*child, child_prefix, indent + (left == 0 ? " " : symbols::TREE_VERT) + "  ", rows);
    }
  }

  std::map<Strings, std::string> fork_at_;  ///< the key of the oldest fork with that lineage
  // A map does not move its elements, so the node pointers stay valid while more are added.
  std::map<std::string, Node> nodes_;
  std::vector<Node*> in_order_;
  std::vector<Node*> roots_;
};

}  // namespace

std::vector<TreeRow> build_fork_tree_rows(const std::vector<SavedSession>& choices) { return Forest(choices).rows(); }

}  // namespace qorvane::sessions
