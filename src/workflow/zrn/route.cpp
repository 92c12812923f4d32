/*
 * Decides where a walk goes after a node has given its verdict: the answer is a list of next node
 * ids or a RouteFailure with the text to show. A node with a fanout edge takes all its matching
 * edges at once and opens a join entry; any other node takes at most one edge. Both ways change
 * the walk's record in place (loopCounts, joins, unhandledFailures), so a caller that rejects the
 * route must not save that record. The resume hint tests the same edges but changes nothing.
 */
#include "base/text.hpp"
#include "workflow/zrn/walk.hpp"

namespace qorvane::workflow::zrn::detail {
namespace {

// Keeps the list free of duplicates, so a node that fails again in a loop is named once. A slot
// that is not an array is replaced by an empty one first.
void note_unhandled(const std::string& node, Walk& walk) {
  Json& failures = walk.record().slot("unhandledFailures");
  if (!failures.is_array()) failures = Json::array();
  for (const Json& id : failures.items()) {
    if (id.text() == node) return;
  }
  failures.push_back(node);
}

RouteFailure stop(const std::string& node, std::string error) {
  return {Json::object({{"error", std::move(error)}, {"reason", "routing"}, {"node", node}})};
}

// An `on` made only of blanks counts as no condition.
bool unconditional(const Json& edge) { return trim(edge["on"].str()).empty(); }

Route open_fanout(const std::string& node, const std::vector<Json>& edges, const std::string& verdict,
                  const Json& outputs, Walk& walk, const Json& joins, bool failed) {
  const EdgeContext context = walk.edge_context();
  std::vector<const Json*> taken;
  for (const Json& edge : edges) {
    if (edge_matches(edge, verdict, outputs, context)) taken.push_back(&edge);
  }
  if (taken.empty()) {
    return stop(node, fmt::format("ZRN stopped at #{}#: verdict '{}' matched none of its => branches.", node, verdict));
  }
  // One taken edge without a condition is enough to note the failure, even if another taken edge
  // names a condition.
  if (failed && std::ranges::any_of(taken, [](const Json* e) { return unconditional(*e); })) {
    note_unhandled(node, walk);
  }
  if (!joins.has(node)) {
    return stop(node, fmt::format("ZRN stopped at #{}#: its => branches do not converge on a join node.", node));
  }
  Json& states = walk.record().slot("joins");
  if (!states.is_object()) states = Json::object();
  // The join waits for the edges taken, not the edges declared: with three branches of which two
  // match, expected is 2. Setting the entry anew also puts arrived back to 0 when a loop opens the
  // same fanout again.
  states.set(joins[node].str(), Json::object({{"expected", static_cast<int64_t>(taken.size())}, {"arrived", 0}}));
  Strings next;
  for (const Json* edge : taken) next.push_back((*edge)["to"].str());
  return next;
}

Route choose_next(const std::string& node, const std::vector<Json>& edges, const std::string& verdict,
                  const Json& outputs, Walk& walk, bool failed) {
  // A node without edges ends its path: the empty list is a valid route, not a failure. Nothing
  // after it can handle a failed node, so the failure is noted.
  if (edges.empty()) {
    if (failed) note_unhandled(node, walk);
    return Strings{};
  }
  const EdgeContext context = walk.edge_context();
  std::vector<const Json*> matching;
  for (const Json& edge : edges) {
    if (edge_matches(edge, verdict, outputs, context)) matching.push_back(&edge);
  }
  if (matching.empty()) {
    return stop(node, fmt::format("ZRN stopped at #{}#: verdict '{}' matched no outgoing edge.", node, verdict));
  }
  Json& counts = walk.record().slot("loopCounts");
  if (!counts.is_object()) counts = Json::object();
  // Edges are tried in their given order and the first with loops left wins, so a later matching
  // edge serves as the way out of a used-up loop.
  for (const Json* edge : matching) {
    if (!(*edge)["maxLoops"].is_null()) {
      const std::string key = (*edge)["from"].str() + "->" + (*edge)["to"].str();
      const int64_t used = counts[key].as_int();
      // With maxLoops 2, the counts 0 and 1 let the edge through and become 1 and 2; at 2 the test
      // is 3 > 2 and the edge is skipped, its count unchanged.
      if (used + 1 > (*edge)["maxLoops"].as_int()) continue;
      counts.set(key, used + 1);
    }
    if (failed && unconditional(*edge)) note_unhandled(node, walk);
    return Strings{(*edge)["to"].str()};
  }
  return stop(node, fmt::format("ZRN stopped at #{}#: all matching edges exhausted maxLoops.", node));
}

}  // namespace

std::string resume_hint(const std::string& run_id, const std::string& node, const std::vector<Json>& edges,
                        const EdgeContext& context) {
  const Json pass = Json::object({{"verdict", "PASS"}});
  const bool takes_pass = edges.empty() || std::ranges::any_of(edges, [&](const Json& edge) {
                            return edge_matches(edge, "PASS", pass, context);
                          });
  std::string verdict = takes_pass ? "PASS" : "<verdict>";
  Strings conditions;
  for (const Json& edge : edges) {
    const std::string on = trim(edge["on"].str());
    // Only a bare word can be typed as the verdict, so REJECT is offered while a condition with
    // spaces or operators leaves the placeholder. The first such word wins. The cast matters
    // because isalnum is undefined for negative char values.
    if (!takes_pass && verdict == "<verdict>" && !on.empty() && std::ranges::all_of(on, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        })) {
      verdict = on;
    }
    conditions.push_back(fmt::format("{} -> #{}#", on.empty() ? "always" : "on: " + on, edge["to"].str()));
  }
  std::string hint = fmt::format("Resume with: /zrn resume {} {}", run_id, verdict);
  if (!std::ranges::all_of(edges, unconditional)) {
    hint += fmt::format("\nEdges out of #{}#: {}", node, join(conditions, ", "));
  }
  return hint;
}

Route route_from(const std::string& node, const std::vector<Json>& edges, const std::string& verdict,
                 const Json& outputs, Walk& walk, const Json& joins, bool failed) {
  // A single fanout edge makes the whole node a fanout, its other edges included.
  if (std::ranges::any_of(edges, [](const Json& edge) { return edge["fanout"].as_bool(); })) {
    return open_fanout(node, edges, verdict, outputs, walk, joins, failed);
  }
  return choose_next(node, edges, verdict, outputs, walk, failed);
}

}  // namespace qorvane::workflow::zrn::detail
