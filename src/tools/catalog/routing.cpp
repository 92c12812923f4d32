/*
 * Narrows the registered tools to those that suit a query, or ranks them for an explicit search.
 * Both paths turn the query into terms and score them against one index of tool texts, rebuilt
 * when the registry's version moves, while trigger groups add whole families by name prefix.
 * Discovery starts from the selection and lifts its tools, core ones aside, over the rest. The
 * last selection is cached under the query, the registry version and the groups' generation, so a
 * change to one of them makes it anew. Names once shown are merged into the caller's state and
 * stay there.
 */
#include "tools/catalog/routing.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <tuple>

#include "base/data.hpp"
#include "base/locked.hpp"
#include "runtime/tool_registry.hpp"
#include "tools/catalog/query_terms.hpp"

namespace qorvane::tools {
namespace {

constexpr std::string_view visible_key = "_dynamic_tool_names";
constexpr std::string_view query_key = "_dynamic_context_query";

/// Few, so that a large extension or MCP catalogue cannot bring all of itself into every request.
constexpr size_t max_lexical_matches = 8;
/// Ranks a routed tool above any that merely shares words with the query.
constexpr int64_t routed_bonus = 100;

const Json& routing_table() { return data_json("agent_tools/routing.json"); }

struct Group {
  Strings triggers;
  Strings selectors;
};

Locked<std::vector<Group>> registered_groups;
/// Rises with every change of the registered groups.
std::atomic<uint64_t> groups_generation = 0;

/// The name prefixes of the families that the query calls for.
Strings triggered_selectors(std::string_view query) {
  const std::string normalized = normalize_query(query);
  // A copy, so that the triggers are matched without holding the lock on the groups.
  std::vector<Group> groups = registered_groups.get();
  for (const Json& group : routing_table()["groups"].items()) {
    groups.push_back({group["triggers"].strings(), group["selectors"].strings()});
  }
  Strings selectors;
  for (const Group& group : groups) {
    if (std::ranges::any_of(group.triggers, [&](const auto& trigger) { return has_trigger(normalized, trigger); })) {
      selectors.insert(selectors.end(), group.selectors.begin(), group.selectors.end());
    }
  }
  return selectors;
}

/// The terms of a query, looked up by view.
using TermLookup = std::set<std::string_view>;

// The views point into `terms`, which must outlive the result: callers keep the terms in a
// variable of their own and do not pass a temporary.
TermLookup lookup_of(const Terms& terms) { return {terms.begin(), terms.end()}; }

// Lower case is enough here, as the text it reads is already case-folded.
bool is_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

struct IndexedTool {
  std::string name;
  bool from_skill = false;
  /// The normalised text, whose words are read at each match: that costs less than keeping a set of them for
  /// every tool. The terms that its ideographs make are kept.
  std::string words;
  Terms ideographs;

  // Counts distinct terms, not occurrences. For the words "read file read_file read" and a query
  // with the terms "read" and "file" the result is 2: the second "read" is already in `shared`,
  // and "read_file" is one word, which the query lacks.
  int64_t shared_with(const TermLookup& query) const {
    std::vector<std::string_view> shared;
    const std::string_view text = words;
    for (size_t at = 0; at < text.size();) {
      const size_t start = at;
      while (at < text.size() && is_word_char(text[at])) ++at;
      if (at - start >= 2) {
        const std::string_view word = text.substr(start, at - start);
        if (query.contains(word) && std::ranges::find(shared, word) == shared.end()) shared.push_back(word);
      }
      // Steps over a byte that belongs to no word; without it the loop would never get past that
      // byte.
      if (at == start) ++at;
    }
    return static_cast<int64_t>(shared.size()) +
           std::ranges::count_if(ideographs, [&](const std::string& term) { return query.contains(term); });
  }
};

/// The registered tools in name order, with their terms.
struct ToolIndex {
  uint64_t version = 0;
  std::vector<IndexedTool> tools;
};

// The lock is held while the index is built, so callers that arrive meanwhile wait and then share
// it. A caller still reading an older index keeps that one alive through its pointer.
std::shared_ptr<const ToolIndex> current_index() {
  static Locked<std::shared_ptr<const ToolIndex>> cache;
  const auto cached = cache.lock();
  // Read before the tools are listed: if the registry changes in between, the index carries the
  // older version and the next call builds it again.
  ToolIndex index{.version = runtime::get_registry().version()};
  if (*cached && (*cached)->version == index.version) return *cached;
  for (const auto& tool : runtime::get_registry().list()) {
    std::string words = normalize_query(tool->name + " " + tool->source + " " + tool->description);
    Terms ideographs = ideograph_terms(words);
    index.tools.push_back({.name = tool->name,
                           .from_skill = tool->source.starts_with("skill:"),
                           .words = std::move(words),
                           .ideographs = std::move(ideographs)});
  }
  return *cached = std::make_shared<const ToolIndex>(std::move(index));
}

using Scored = std::pair<int64_t, std::string>;

Strings names_of_first(const std::vector<Scored>& ranked, size_t count) {
  Strings names;
  for (size_t i = 0; i < std::min(count, ranked.size()); ++i) names.push_back(ranked[i].second);
  return names;
}

Strings without_blanks(Strings items) {
  std::erase_if(items, is_blank);
  return items;
}

/// The last selection: a turn asks again at every step with the same query.
struct Selection {
  std::string query;
  uint64_t registry_version = 0;
  uint64_t groups_generation = 0;
  std::set<std::string> names;
};

std::set<std::string> select_fresh(std::string_view query) {
  const Strings selectors = triggered_selectors(query);
  const Terms terms = lexical_terms(query);
  const TermLookup lookup = lookup_of(terms);
  const auto index = current_index();
  std::set<std::string> selected;
  std::vector<Scored> related;
  for (const IndexedTool& tool : index->tools) {
    if (tool.from_skill || core_tools().contains(tool.name)) {
      selected.insert(tool.name);
      continue;
    }
    if (std::ranges::any_of(selectors, [&](const auto& prefix) { return tool.name.starts_with(prefix); })) {
      selected.insert(tool.name);
    }
    // A tool already chosen by its prefix is scored as well, so it can take one of the lexical
    // places without adding a name.
    if (const int64_t score = tool.shared_with(lookup); score > 0) related.emplace_back(score, tool.name);
  }
  // Equal scores fall in reverse name order, which settles who gets the last places.
  std::ranges::sort(related, std::greater{});
  for (std::string& name : names_of_first(related, max_lexical_matches)) selected.insert(std::move(name));
  return selected;
}

}  // namespace

const std::set<std::string>& core_tools() {
  // Read once, on the first call; the set then stays the same for the life of the process.
  static const Strings listed = routing_table()["core"].strings();
  static const std::set<std::string> names(listed.begin(), listed.end());
  return names;
}

void index_tools_ahead() { current_index(); }

std::set<std::string> select_tool_names(std::string_view query) {
  static Locked<std::optional<Selection>> last;
  // Both numbers are read before the selection is made. A change during it leaves the cached
  // result under an old number, and the next call selects again.
  const uint64_t version = runtime::get_registry().version();
  const uint64_t generation = groups_generation.load();
  // The lock covers the comparison and the copy, and is released before a fresh selection starts.
  if (const auto cached = last.lock(); *cached && (*cached)->query == query && (*cached)->registry_version == version &&
                                       (*cached)->groups_generation == generation) {
    return (*cached)->names;
  }
  std::set<std::string> names = select_fresh(query);
  *last.lock() = Selection{std::string(query), version, generation, names};
  return names;
}

Strings discover_tool_names(std::string_view query, size_t limit) {
  const auto selected = select_tool_names(query);
  const Terms terms = lexical_terms(query);
  const TermLookup lookup = lookup_of(terms);
  const auto index = current_index();
  std::vector<Scored> ranked;
  for (const IndexedTool& tool : index->tools) {
    const bool routed = selected.contains(tool.name) && !core_tools().contains(tool.name);
    // A selected tool that shares 2 terms scores 102, while a core tool that shares 3 scores 3. A
    // core tool that shares none scores 0 and is left out.
    const int64_t score = tool.shared_with(lookup) + (routed ? routed_bonus : 0);
    if (score > 0) ranked.emplace_back(score, tool.name);
  }
  // Higher scores come first and equal ones go by name: only the scores are swapped between the
  // two sides.
  std::ranges::sort(ranked, [](const Scored& a, const Scored& b) {
    return std::tie(b.first, a.second) < std::tie(a.first, b.second);
  });
  // A limit of 0 still gives the best match, if there is one.
  return names_of_first(ranked, std::max<size_t>(1, limit));
}

std::set<std::string> stable_visible_names(std::string_view query, Json& state) {
  return keep_visible(state, select_tool_names(query));
}

std::set<std::string> keep_visible(Json& state, std::set<std::string> names) {
  // Names are added and none is taken out, so a tool stays listed after the query has moved on.
  for (std::string& name : state[visible_key].strings()) names.insert(std::move(name));
  state.set(visible_key, Strings(names.begin(), names.end()));
  return names;
}

void extend_routing_query(Json& state, std::string_view text) {
  state.set(query_key, join_present({state[query_key].str(), std::string(text)}, "\n"));
}

void register_group(const Strings& triggers, const Strings& selectors) {
  // An empty selector would be a prefix of every tool name, so blanks are dropped before the check
  // and before anything is stored.
  Group group{without_blanks(triggers), without_blanks(selectors)};
  if (group.triggers.empty() || group.selectors.empty())
    throw ValueError("register_group needs triggers and selectors");
  // The query is case-folded before matching, so a trigger with capitals would not be found.
  // Selectors keep their case, as they are compared with tool names as they stand.
  for (std::string& trigger : group.triggers) trigger = case_fold(trigger);
  unregister_group(group.selectors);
  registered_groups.lock()->push_back(std::move(group));
  // Raised after the change, not before: otherwise a selection could read the new number with the
  // old groups and be cached as current.
  ++groups_generation;
}

void unregister_group(const Strings& selectors) {
  // The whole list must match, order included: a group with "a_", "b_" is not removed by "b_",
  // "a_".
  std::erase_if(*registered_groups.lock(), [&](const Group& group) { return group.selectors == selectors; });
  ++groups_generation;
}

}  // namespace qorvane::tools
