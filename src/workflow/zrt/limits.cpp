/*
 * Predicts from the AST alone which parts of a run would be refused. Three walks add to one
 * message list in a fixed order: the width of parallel blocks, the depth of agents, then names in
 * use at the same time. Each carries the path down the tree, adding "//" for a block and "#name#"
 * for an agent. The depth walk needs the caller's depth and is left out without it.
 */
#include <set>

#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrt {
namespace {

constexpr int depth_limit = 3;  // as agents may stand: the primary agent at 0

bool is_agent(const Json& node) { return node["type"].str() == "agent"; }
bool is_parallel(const Json& node) { return node["type"].str() == "parallel"; }
bool is_task(const Json& node) { return node["type"].str() == "task"; }
std::string tag(const Json& agent) { return "#" + agent["name"].str() + "#"; }

/// An agent whose body is task lines only works through them itself; any other body spawns.
bool is_flat(const Json& agent) {
  const Json& body = agent["body"];
  // all_of holds for an empty body too, so that case is ruled out first.
  return !body.empty() && std::ranges::all_of(body.items(), is_task);
}

class Limits {
 public:
  explicit Limits(std::optional<int> caller_depth) : caller_depth_(caller_depth) {}

  Strings run(const Json& nodes) {
    block_widths(nodes, "root");
    if (caller_depth_) depths(nodes, "root", *caller_depth_);
    live_names(nodes, "root", {});
    // Moves the list out, so one Limits object serves one run.
    return std::move(messages_);
  }

 private:
  std::optional<int> caller_depth_;
  Strings messages_;

  void block_widths(const Json& nodes, const std::string& path) {
    for (const Json& node : nodes.items()) {
      if (is_agent(node)) block_widths(node["body"], path + tag(node));
      if (!is_parallel(node)) continue;
      std::vector<const Json*> members;
      for (const Json& member : node["body"].items()) {
        if (is_agent(member)) members.push_back(&member);
      }
      // Counts agents only. With eight, a to h, in a block directly under root, the message names
      // the first one too many, index 6: "root//#g#".
      if (members.size() > max_parallel_members) {
        messages_.push_back(
            fmt::format("{}//{}: this parallel block holds {} agents, but a run starts at most {} agents per // block.",
                        path, tag(*members[max_parallel_members]), members.size(), max_parallel_members));
      }
      block_widths(node["body"], path + "//");
    }
  }

  // Reads *caller_depth_, so it may be called only when a depth was given; run starts depths under
  // that same condition.
  std::string beyond(int depth) const {
    return fmt::format(
        "would stand at agent depth {}, beyond the limit of {} (this caller is at depth {}), so the "
        "run stops here with",
        depth, depth_limit, *caller_depth_);
  }

  /// `parent` is the depth of the agent that spawns what `nodes` holds. Reports the first step of each
  /// branch that cannot be spawned; nothing under it runs.
  void depths(const Json& nodes, const std::string& path, int parent) {
    bool tasks_reported = false;
    const auto agent = [&](const Json& node, const std::string& at) {
      // A caller at depth 2 may spawn an agent at 3. If that agent's body is not flat, the walk
      // goes in with parent 3, and an agent or task line there would stand at 4 and is reported.
      if (parent >= depth_limit) {
        messages_.push_back(fmt::format("{}{}: {} {} \"Cannot spawn {}: max depth reached.\"", at, tag(node), tag(node),
                                        beyond(parent + 1), tag(node)));
      } else if (!is_flat(node)) {
        depths(node["body"], at + tag(node), parent + 1);
      }
    };
    for (const Json& node : nodes.items()) {
      // One message covers all task lines of this list, since they fail for the same reason.
      if (is_task(node) && parent >= depth_limit && !tasks_reported) {
        tasks_reported = true;
        messages_.push_back(fmt::format("{}: the task lines here {} \"Cannot spawn task: max depth reached.\"", path,
                                        beyond(parent + 1)));
      }
      if (is_agent(node)) agent(node, path);
      if (!is_parallel(node)) continue;
      // A block is no agent and adds no depth, so its members are checked against the same parent.
      for (const Json& member : node["body"].items()) {
        if (is_agent(member)) agent(member, path + "//");
      }
    }
  }

  static void names_under(const Json& agent, std::set<std::string>& names) {
    // The agent's own name counts too, and a name used twice in the subtree is kept once.
    names.insert(agent["name"].str());
    for (const Json& node : agent["body"].items()) {
      if (is_agent(node)) names_under(node, names);
      if (!is_parallel(node)) continue;
      for (const Json& member : node["body"].items()) {
        if (is_agent(member)) names_under(member, names);
      }
    }
  }

  /// The first agent in the subtree of `agent` named `name`, and its path.
  static std::optional<std::string> path_to(const Json& agent, const std::string& name, const std::string& path) {
    std::string here = path + tag(agent);
    if (agent["name"].str() == name) return here;
    for (const Json& node : agent["body"].items()) {
      if (is_agent(node)) {
        if (auto found = path_to(node, name, here)) return found;
      }
      if (!is_parallel(node)) continue;
      for (const Json& member : node["body"].items()) {
        if (!is_agent(member)) continue;
        if (auto found = path_to(member, name, here + "//")) return found;
      }
    }
    return std::nullopt;
  }

  /// Agents stay registered under their names while their bodies run, and the members of a parallel
  /// block run at once: a name held by an ancestor, or used under another member of the same block, is
  /// taken when the agent starts.
  void live_names(const Json& nodes, const std::string& path, const std::set<std::string>& held) {
    const auto agent = [&](const Json& node, const std::string& at) {
      if (held.contains(node["name"].str())) {
        messages_.push_back(fmt::format(
            "{}{}: {} is declared inside an agent of the same name, which is still running when it starts, so it "
            "fails with \"agent id '{}' is already in use\".",
            at, tag(node), tag(node), node["name"].str()));
        // Its body is not walked, since the agent would not start.
        return;
      }
      // A copy for this branch only: agents that follow one another may share a name, because the
      // first has finished by then.
      std::set<std::string> inner = held;
      inner.insert(node["name"].str());
      live_names(node["body"], at + tag(node), inner);
    };
    for (const Json& node : nodes.items()) {
      if (is_agent(node)) agent(node, path);
      if (!is_parallel(node)) continue;
      std::vector<std::pair<std::string, std::set<std::string>>> earlier;  // member name, names under it
      for (const Json& member : node["body"].items()) {
        if (!is_agent(member)) continue;
        std::set<std::string> names;
        names_under(member, names);
        for (const std::string& name : names) {
          // Only the first earlier member that holds the name is cited. If #a# and #b# in a root
          // block both contain #x#, the message is placed at "root//#b##x#" and points to #a#.
          const auto other =
              std::ranges::find_if(earlier, [&](const auto& entry) { return entry.second.contains(name); });
          if (other == earlier.end()) continue;
          const std::string at = path_to(member, name, path + "//").value_or(path + "//" + tag(member));
          messages_.push_back(fmt::format(
              "{}: #{}# is also declared under #{}# in the same parallel block; both would be running at once, and "
              "the second to start fails with \"agent id '{}' is already in use\".",
              at, name, other->first, name));
        }
        // Added after its own check, so a member does not clash with itself.
        earlier.emplace_back(member["name"].str(), std::move(names));
        agent(member, path + "//");
      }
    }
  }
};

}  // namespace

Strings run_limits(const Json& nodes, std::optional<int> caller_depth) { return Limits(caller_depth).run(nodes); }

}  // namespace qorvane::workflow::zrt
