/*
 * Checks a parsed ZRN graph and collects a message for each problem found, and works out which
 * join node a fan-out converges on. validate() builds a Validator, which indexes nodes by id and
 * edges by source once; run() then takes these shared indexes through a series of passes that
 * append to one message list. A failing pass does not stop the later ones, so one call can report
 * several unrelated problems, and the order of passes sets just the order of messages. The input
 * checks and fanout_joins() both rely on Reach to find out which ids a node can lead to.
 */
#include <map>
#include <set>

#include "base/text.hpp"
#include "workflow/chars.hpp"
#include "workflow/zrn/condition.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrn/scan.hpp"

namespace qorvane::workflow::zrn {
namespace {

// Converts to code points first, so that is_identifier judges whole characters and not the bytes
// of a multi-byte one.
bool is_param_name(const std::string& name) { return is_identifier(to_utf32(name)); }

// The first character must be a letter or an underscore, so "fs.*" and "fs.read" pass while a bare
// "*" or an empty name does not. The casts to unsigned char are needed because the <cctype>
// functions have undefined behaviour for negative values other than EOF.
bool is_tool_pattern(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '*' || c == '?' || c == '-';
  });
}

// Keeps declaration order and repeated names; duplicates are reported by parameters(), not here.
Strings out_names(const Json& node) {
  Strings names;
  for (const Json& param : node["io"]["out"].items()) names.push_back(param["name"].str());
  return names;
}

bool has(const Strings& list, const std::string& item) { return std::ranges::find(list, item) != list.end(); }

/// Node id to the ids it can reach over edges between declared nodes.
struct Reach {
  std::map<std::string, Strings> next;

  // Depth-first walk with an explicit stack. With include_start false, the start is in the result
  // only if a path leads back to it; with true it is there from the beginning. For A -> B -> C,
  // from("A", false) gives {B, C} and from("A", true) gives {A, B, C}.
  std::set<std::string> from(const std::string& start, bool include_start) const {
    std::set<std::string> seen;
    std::vector<std::string> stack;
    if (include_start) {
      seen.insert(start);
      stack.push_back(start);
    } else if (const auto found = next.find(start); found != next.end()) {
      for (const std::string& n : found->second) {
        // An id is pushed only on its first insertion into seen, which is what ends the walk on a
        // cyclic graph.
        if (seen.insert(n).second) stack.push_back(n);
      }
    }
    while (!stack.empty()) {
      const std::string at = stack.back();
      stack.pop_back();
      const auto found = next.find(at);
      if (found == next.end()) continue;
      for (const std::string& n : found->second) {
        if (seen.insert(n).second) stack.push_back(n);
      }
    }
    return seen;
  }
};

// Edges with an undeclared end are dropped here, so a path through an undeclared node does not
// count as a path. Edges with maxLoops stay in, so a loop-back edge does count.
Reach reach_of(const std::map<std::string, Json>& nodes, const Json& edges) {
  Reach reach;
  for (const Json& edge : edges.items()) {
    const std::string& from = edge["from"].str();
    const std::string& to = edge["to"].str();
    if (nodes.contains(from) && nodes.contains(to)) reach.next[from].push_back(to);
  }
  return reach;
}

/// A cycle among edges that carry no loop budget and are not self-loops.
bool has_unbounded_cycle(const Strings& order, const std::map<std::string, Json>& nodes, const Json& edges) {
  std::map<std::string, Strings> next;
  for (const Json& edge : edges.items()) {
    const std::string& from = edge["from"].str();
    const std::string& to = edge["to"].str();
    // Edges left out here cannot close a reported cycle. With A -> B and B -> A, neither bounded,
    // the walk meets A again while it is still on the path and returns true; give B -> A a
    // maxLoops and that edge is gone, so the result is false.
    if (!edge["maxLoops"].is_null() || from == to || !nodes.contains(from) || !nodes.contains(to)) continue;
    next[from].push_back(to);
  }
  std::map<std::string, int> mark;  // 1 on the path, 2 finished
  for (const std::string& root : order) {
    // A root already finished from an earlier one needs no second walk: whatever it leads to was
    // explored then, without finding a cycle.
    if (mark[root] != 0) continue;
    std::vector<std::pair<std::string, size_t>> stack{{root, 0}};
    mark[root] = 1;
    while (!stack.empty()) {
      // id and index refer into the top stack entry, so mark[id] must be set before pop_back(),
      // and index must be advanced before emplace_back(), which may move the entries.
      auto& [id, index] = stack.back();
      const Strings& out = next[id];
      if (index >= out.size()) {
        mark[id] = 2;
        stack.pop_back();
        continue;
      }
      const std::string target = out[index++];
      // Mark 1 means the target is an ancestor on the current path, hence a cycle. A target marked
      // 2 was merely reached by another route, as D is in A -> B -> D and A -> C -> D.
      if (mark[target] == 1) return true;
      if (mark[target] == 0) {
        mark[target] = 1;
        stack.emplace_back(target, 0);
      }
    }
  }
  return false;
}

// Holds the statements by reference, so they must outlive the object. run() moves the messages out
// and is meant to be called once per object.
class Validator {
 public:
  explicit Validator(const Json& statements) : statements_(statements), graph_(as_graph(statements)) {
    for (const Json& node : graph_.nodes.items()) {
      const std::string& id = node["id"].str();
      // The first declaration of a repeated id wins in nodes_, and order_ lists the id once.
      // Passes that must see the repeats walk graph_.nodes instead.
      if (!nodes_.contains(id)) {
        nodes_.emplace(id, node);
        order_.push_back(id);
      }
    }
    for (const Json& edge : graph_.edges.items()) {
      const std::string& from = edge["from"].str();
      // sources_ is filled before outgoing_ gains the key, which keeps one entry per source.
      // Sources that are not declared as nodes are included as well.
      if (!outgoing_.contains(from)) sources_.push_back(from);
      outgoing_[from].push_back(edge);
    }
  }

  Strings run() {
    parameters();
    leftover_includes();
    node_rules();
    schedules();
    edge_ends();
    input_references();
    conditions();
    loops();
    branches();
    entry_and_exit();
    fanouts();
    return std::move(messages_);
  }

 private:
  const Json& statements_;
  Graph graph_;
  std::map<std::string, Json> nodes_;
  Strings order_;
  std::map<std::string, std::vector<Json>> outgoing_;
  Strings sources_;  ///< edge sources in order of their first edge
  Strings messages_;

  // The format string is checked against its arguments at compile time. A literal brace in a
  // message has to be doubled, as in "{{ join".
  template <class... Args>
  void add(fmt::format_string<Args...> format, Args&&... args) {
    messages_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  void parameters() {
    const auto check = [&](const Json& io, const std::string& where) {
      for (const std::string kind : {"in", "out"}) {
        // A fresh set for each kind, so a name may appear once in "in" and once in "out" without
        // being a duplicate.
        std::set<std::string> seen;
        for (const Json& param : io[kind].items()) {
          const std::string& name = param["name"].str();
          if (!is_param_name(name)) add("{}: invalid {} parameter name \"{}\".", where, kind, name);
          if (!seen.insert(name).second) add("{}: duplicate {} parameter \"{}\".", where, kind, name);
        }
      }
    };
    for (const Json& statement : statements_.items()) {
      const std::string& type = statement["type"].str();
      if (type == "graph") check(statement["io"], "@graph");
      if (type == "node" && statement.has("io")) check(statement["io"], "#" + statement["id"].str() + "#");
    }
  }

  void leftover_includes() {
    for (const Json& statement : statements_.items()) {
      if (statement["type"].str() != "include") continue;
      add("@include \"{}\" was not resolved — includes must be spliced in before the graph is validated.",
          statement["path"].str());
    }
  }

  void node_rules() {
    std::set<std::string> seen;
    for (const Json& node : graph_.nodes.items()) {
      const std::string& id = node["id"].str();
      // Only the message depends on the repeat; the policy of a repeated node is still checked
      // below.
      if (!seen.insert(id).second) add("Duplicate node id \"#{}#\" — node ids must be unique.", id);
      const Json& policy = node["policy"];
      // A retry of 0 is accepted, and a missing key is passed over. The type is tested first, so
      // as_int() is reached only for integers.
      if (policy.has("retry") && !(policy["retry"].is_int() && policy["retry"].as_int() >= 0)) {
        add("#{}#: retry policy must be a non-negative integer.", id);
      }
      if (!policy.has("tools")) continue;
      // A non-empty binding means the node's file stands for a single tool. A tools list has no
      // use there, so its patterns are not examined further.
      const std::string tool = tool_binding(node["file"].str());
      if (!tool.empty()) {
        add("#{}#: tools: applies to the agents in a .zrt node; a tool node calls {} and nothing else.", id, tool);
        continue;
      }
      // A value that is not an array gets the same message as an empty array.
      if (!policy["tools"].is_array() || policy["tools"].empty()) {
        add("#{}#: tools: [] would leave the node with nothing to call. Omit the key to inherit the full set.", id);
      }
      for (const Json& name : policy["tools"].items()) {
        if (!is_tool_pattern(name.text())) {
          add("#{}#: \"{}\" is not a tool name or glob (e.g. fs.read, fs.*).", id, name.text());
        }
      }
    }
  }

  void schedules() {
    const auto count =
        std::ranges::count_if(statements_.items(), [](const Json& s) { return s["type"].str() == "schedule"; });
    if (count > 1) add("Multiple (schedule) blocks found — only one is allowed.");
  }

  // Reports per edge, so three edges to the same undeclared node give three messages.
  void edge_ends() {
    for (const Json& edge : graph_.edges.items()) {
      if (!nodes_.contains(edge["from"].str())) {
        add("Edge from #{}# references an undeclared node.", edge["from"].str());
      }
      if (!nodes_.contains(edge["to"].str())) add("Edge to #{}# references an undeclared node.", edge["to"].str());
    }
  }

  void input_references() {
    const Reach reach = reach_of(nodes_, graph_.edges);
    std::map<std::string, std::set<std::string>> reachable;
    for (const Json& node : graph_.nodes.items()) {
      const std::string& id = node["id"].str();
      for (const Json& param : node["io"]["in"].items()) {
        // A string source takes precedence; the default is examined only when there is none. Text
        // that is not an output reference is skipped below.
        const std::string text = param["source"].is_string() ? param["source"].str() : param["default"].str();
        const auto reference = scan::output_reference(text);
        if (!reference) continue;
        const auto& [x, f, previous] = *reference;
        // A node may read its own output only from the previous iteration, because the current one
        // does not exist until it has run. The output name must be declared in that case too.
        if (x == id) {
          if (!previous) {
            add("#{}#: input references its own current output #{}.{} - use #{}.{}[-1] to read the previous "
                "iteration.",
                id, x, f, x, f);
          } else if (!has(out_names(node), f)) {
            add("#{}#: input references undeclared previous output #{}.{}[-1].", id, x, f);
          }
          continue;
        }
        const auto source = nodes_.find(x);
        if (source == nodes_.end()) {
          add("#{}#: input references undeclared node #{}.", id, x);
          continue;
        }
        // The tests go from node to output to path and stop at the first failure, so one bad
        // reference gives one message.
        if (!has(out_names(source->second), f)) {
          add("#{}#: input references undeclared output #{}.{}.", id, x, f);
          continue;
        }
        // Reach sets are computed once per referenced node and reused. For A -> B -> C, an input
        // of C may read A, since {B, C} holds C; an input of A reading C is reported, since
        // nothing is reachable from C.
        if (!reachable.contains(x)) reachable[x] = reach.from(x, false);
        if (!reachable[x].contains(id)) {
          add("#{}#: input references #{}.{}, but #{}# cannot execute before #{}# (no path #{}# -> ... -> #{}#).", id,
              x, f, x, id, x, id);
        }
      }
    }
  }

  void conditions() {
    for (const Json& edge : graph_.edges.items()) {
      const std::string& from = edge["from"].str();
      const std::string& to = edge["to"].str();
      // A condition rejected here gets this one message; its fields and exists() references are
      // not looked up.
      if (const Outcome checked = check_condition(edge["on"]); !checked) {
        add("Edge #{}# -> #{}# {}", from, to, checked.message);
        continue;
      }
      const Json tree = parse_condition(edge["on"]);
      Strings fields = condition_fields(tree);
      if (fields.empty()) {
        // The legacy reading is tried only when parsing gave a null tree. A condition that parsed
        // but names no field adds nothing to check.
        if (const auto legacy = tree.is_null() ? legacy_condition_field(edge["on"]) : std::nullopt) {
          fields.push_back(*legacy);
        }
      }
      // An undeclared source node is skipped because edge_ends() already reports it.
      if (const auto source = nodes_.find(from); source != nodes_.end()) {
        const Strings declared = out_names(source->second);
        for (const std::string& field : fields) {
          if (!has(declared, field)) {
            add("Edge #{}# -> #{}# condition references \"{}\", but #{}# does not declare it in out(...).", from, to,
                field, from);
          }
        }
      }
      // Unlike plain fields, which belong to the edge's source, an exists() reference names its
      // own node, so that node is looked up separately.
      for (const auto& [x, f] : condition_exists_refs(tree)) {
        const auto node = nodes_.find(x);
        if (node == nodes_.end()) {
          add("Edge #{}# -> #{}# exists() references undeclared node #{}#.", from, to, x);
        } else if (!has(out_names(node->second), f)) {
          add("Edge #{}# -> #{}# exists() references undeclared output #{}.{}#.", from, to, x, f);
        }
      }
    }
  }

  void loops() {
    for (const Json& edge : graph_.edges.items()) {
      // has_unbounded_cycle() leaves self-loops out, so they need this test of their own.
      if (edge["from"].str() == edge["to"].str() && edge["maxLoops"].is_null()) {
        add("Self-loop #{}# -> #{}# requires maxLoops to bound the loop.", edge["from"].str(), edge["to"].str());
      }
    }
    if (has_unbounded_cycle(order_, nodes_, graph_.edges)) {
      add("Graph has a cycle with no bounded edge — add maxLoops to a loop-back edge so the loop terminates.");
    }
  }

  // A condition made up of whitespace counts as no condition.
  static bool unconditional(const Json& edge) { return trim(edge["on"].str()).empty(); }
  static bool is_fanout(const Json& edge) { return edge["fanout"].as_bool(); }

  void branches() {
    for (const std::string& source : sources_) {
      const auto& edges = outgoing_[source];
      // Sources with a fan-out edge are left to fanouts(), which also reports mixed ones. A single
      // outgoing edge needs no condition. With three routing edges of which one has no on:, the
      // message reports 3 edges and 1 unconditional.
      if (edges.size() < 2 || std::ranges::any_of(edges, is_fanout)) continue;
      const auto k = std::ranges::count_if(edges, unconditional);
      if (k > 0) {
        add("Node #{}# has {} outgoing edges (a branch); every branch edge must carry a condition (on:), but {} are "
            "unconditional.",
            source, edges.size(), k);
      }
    }
  }

  void entry_and_exit() {
    // Without this return, a graph with no nodes would be told that it lacks both a start and an
    // end.
    if (order_.empty()) return;
    std::set<std::string> targets;
    std::set<std::string> sources;
    for (const Json& edge : graph_.edges.items()) {
      targets.insert(edge["to"].str());
      sources.insert(edge["from"].str());
    }
    Strings starts;
    bool any_end = false;
    // A start has no incoming edge and an end has no outgoing one. A self-loop counts as both, so
    // it keeps its node from being either. Several ends are fine, but more than one start is an
    // error.
    for (const std::string& id : order_) {
      if (!targets.contains(id)) starts.push_back("#" + id + "#");
      if (!sources.contains(id)) any_end = true;
    }
    if (starts.empty()) add("No start node — every node has an incoming edge (cycle with no entry point).");
    if (starts.size() > 1) {
      add("Multiple start nodes ({}) — ZRN runs a single entry point. Connect them into one chain, or split into "
          "separate flowcharts.",
          join(starts, ", "));
    }
    if (!any_end) add("No end node — every node has an outgoing edge (cycle with no exit point).");
  }

  void fanouts() {
    const Json joins = fanout_joins(graph_.nodes, graph_.edges);
    std::set<std::string> join_targets;
    for (const auto& [source, join] : joins.members()) join_targets.insert(join.str());
    for (const std::string& source : sources_) {
      const auto& edges = outgoing_[source];
      const auto fans = std::ranges::count_if(edges, is_fanout);
      if (fans == 0) continue;
      // A mixed or single fan-out is reported once and skipped, because the join test below makes
      // sense only for two or more branches.
      if (static_cast<size_t>(fans) != edges.size()) {
        add("#{}# mixes -> and => edges. A node either routes to one target (->) or fans out to all of them (=>), "
            "not both.",
            source);
        continue;
      }
      if (fans == 1) {
        add("#{}# has a single => edge. Fan-out needs at least two branches; use -> for a single next node.", source);
        continue;
      }
      // Does not skip the rest: the same source can also be told that its branches do not
      // converge.
      if (std::ranges::any_of(edges, [](const Json& e) { return !e["maxLoops"].is_null(); })) {
        add("#{}#: => edges cannot carry maxLoops. Loop with -> edges outside the fan-out.", source);
      }
      if (!joins.has(source)) {
        add("#{}# fans out but its branches do not converge on one join node. Every branch must reach the same node "
            "declaring {{ join: \"all\" }}.",
            source);
      }
    }
    // The opposite direction: a declared join must be the target of some fan-out. Since
    // fanout_joins() accepts any non-empty join value, a fan-out that meets at a node with a wrong
    // value gets the message about the value, not one about branches that fail to converge.
    for (const Json& node : graph_.nodes.items()) {
      const Json& join = node["policy"]["join"];
      if (!join.is_string()) continue;
      const std::string& id = node["id"].str();
      if (join.str() != "all") {
        add("#{}#: join policy must be \"all\" (got \"{}\").", id, join.str());
      } else if (!join_targets.contains(id)) {
        add("#{}# declares {{ join: \"all\" }} but no fan-out (=>) converges on it.", id);
      }
    }
  }
};

}  // namespace

// An empty result means that no pass found a problem.
Strings validate(const Json& statements) { return Validator(statements).run(); }

// Maps a fan-out source to the one join node that its branches share. Sources with fewer than two
// => edges, and those whose branches share no join or several, are absent from the result. For A
// => B, A => C, B -> D, C -> D with a join on D, the result is {A: D}.
Json fanout_joins(const Json& nodes, const Json& edges) {
  std::map<std::string, Json> by_id;
  for (const Json& node : nodes.items()) by_id.emplace(node["id"].str(), node);
  std::map<std::string, Strings> next;
  std::map<std::string, Strings> fans;
  Strings fan_sources;
  for (const Json& edge : edges.items()) {
    // Both kinds of edge go in, since a branch may pass through ordinary -> edges on its way to
    // the join.
    next[edge["from"].str()].push_back(edge["to"].str());
    if (!edge["fanout"].as_bool()) continue;
    if (!fans.contains(edge["from"].str())) fan_sources.push_back(edge["from"].str());
    fans[edge["from"].str()].push_back(edge["to"].str());
  }
  const Reach reach{next};
  Json joins = Json::object();
  for (const std::string& source : fan_sources) {
    if (fans[source].size() < 2) continue;
    std::optional<std::set<std::string>> common;
    for (const std::string& target : fans[source]) {
      std::set<std::string> here;
      // The branch target itself is included, so a => edge may point straight at the join.
      for (const std::string& id : reach.from(target, true)) {
        const auto node = by_id.find(id);
        if (node != by_id.end() && !node->second["policy"]["join"].str().empty()) here.insert(id);
      }
      // The optional tells "no branch seen yet" from "nothing in common". Starting with an empty
      // set instead would make every intersection empty.
      if (!common) {
        common = std::move(here);
      } else {
        std::set<std::string> both;
        // set_intersection needs both inputs sorted, which std::set provides.
        std::ranges::set_intersection(*common, here, std::inserter(both, both.begin()));
        common = std::move(both);
      }
    }
    if (common && common->size() == 1) joins.set(source, *common->begin());
  }
  return joins;
}

}  // namespace qorvane::workflow::zrn
