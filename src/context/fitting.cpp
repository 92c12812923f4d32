/*
 * Shrinks the system prompt, the live state and the tool list to their shares of the reserved
 * tokens. Texts go through `fit_section`, tool names through the schema counts that one
 * `SchemaCosts` shares across the process. Both paths read the hysteresis marks from
 * `_budget_triggered`, write them back, and record their rows under their own section of
 * `_budget_rows`. `fit_system_prompt` also leaves `_gateway_ceded`, which `wire_prompt_budget`
 * reads, so the prompt has to be fitted before the request is built.
 */
#include "context/fitting.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/budget_fit.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/tokens.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/model_window.hpp"
#include "runtime/state.hpp"
#include "runtime/tool_registry.hpp"
#include "tools/catalog/routing.hpp"
#include "tools/catalog/wire.hpp"

namespace qorvane::context {
namespace {

namespace budget = foundation::budget;
using runtime::AgentState;

// The gateway's node has no text of its own in the prompt: its size is handed to the fit from
// outside, and its row is left out of the recorded report.
constexpr std::string_view gateway_path = "system.gateway";

/// The tokens of each registered tool's schema, counted when first asked for.
class SchemaCosts {
 public:
  /// 0 for a tool that is not registered.
  std::map<std::string, int64_t> of(const std::set<std::string>& names) {
    const bool unified = foundation::config_flag("use_unified_catalog");
    const std::pair edition{runtime::get_registry().version(), unified};
    const std::lock_guard lock(mutex_);
    // Counts belong to one pair of registry version and catalog flag. When either changes, all of
    // them go, because the same tool may then have another schema.
    if (std::exchange(edition_, edition) != edition) costs_.clear();
    // One missing name has the whole set measured again, in a single conversion to wire schemas.
    if (!std::ranges::all_of(names, [&](const std::string& name) { return costs_.contains(name); }))
      measure(names, unified);
    std::map<std::string, int64_t> costs;
    // A name that got no schema is entered here as 0, so it counts as known and causes no new
    // measuring until the edition changes.
    for (const std::string& name : names) costs[name] = costs_[name];
    return costs;
  }

  /// Keeps the counts of tools' schemas that were made ahead of the fits that ask for them, for their edition.
  void keep(std::map<std::string, int64_t> counted, uint64_t registry_edition, bool unified) {
    const std::pair edition{registry_edition, unified};
    const std::lock_guard lock(mutex_);
    // Counts made for an edition that has since passed are dropped before they can clear the
    // current ones.
    if (edition != std::pair{runtime::get_registry().version(), unified}) return;
    if (std::exchange(edition_, edition) != edition) costs_.clear();
    // `merge` leaves entries that are already there, so a count made by `measure` wins over one
    // brought in later.
    costs_.merge(counted);
  }

 private:
  // Runs with `mutex_` held by `of`. The schemas carry wire names, which `internal_of` turns back
  // into the registry's names that the costs are kept under.
  void measure(const std::set<std::string>& names, bool unified) {
    const auto wire = tools::to_openai_tools(unified, names);
    for (const Json& schema : wire->schemas.items()) {
      costs_[wire->internal_of.at(schema["function"]["name"].str())] = gateway::count_tokens(schema.dump());
    }
  }

  std::mutex mutex_;
  std::pair<uint64_t, bool> edition_;
  std::map<std::string, int64_t> costs_;
};

SchemaCosts& schema_costs() {
  static SchemaCosts costs;
  return costs;
}

int64_t allotment(const budget::Node& node, const AgentState& state) {
  return budget::allot(node, runtime::compaction_budget(&state).reserved);
}

// Replaces the rows of this section alone, so the reports of the other sections stay.
void record_rows(AgentState& state, std::string_view section, Json rows) {
  state.update([&](Json& record) { record.slot("_budget_rows").set(section, std::move(rows)); });
}

/// Runs `work` on the hysteresis marks, outside the state's lock.
template <class Work>
auto with_marks(AgentState& state, Work&& work) {
  Json marks = state.get("_budget_triggered");
  auto result = work(marks);
  state.set("_budget_triggered", marks.is_object() ? std::move(marks) : Json::object());
  return result;
}

struct Fitted {
  std::string text;
  std::vector<budget::Row> rows;
};

/// What a fit was given and what it gave: the same text under the same budget and marks fits the same way.
struct FitMemo {
  // Holding the pointer keeps the old trees alive, so a newly loaded tree cannot get the same
  // address and pass for the remembered one.
  std::shared_ptr<const budget::Trees> trees;
  std::string text;
  int64_t allotted = 0;
  budget::Sizes extra;
  Json marks_before;
  Fitted fitted;
  Json rows;
  Json marks_after;

  bool holds(const std::shared_ptr<const budget::Trees>& now, std::string_view given, int64_t room,
             const budget::Sizes& sizes, const Json& marks) const {
    return trees == now && allotted == room && text == given && extra == sizes && marks_before == marks;
  }
};

// Fits one text under the node named `section` and stores marks and rows in the state. For
// `system`, the last result is remembered per thread, which needs no lock; a prompt with other
// inputs on the same thread replaces it.
Fitted fit_section(std::string_view section, std::string_view text, AgentState& state, budget::Sizes extra = {}) {
  const auto trees = budget::budget_trees();
  const budget::Node& node = trees->at(section);
  const int64_t allotted = allotment(node, state);
  Json marks = state.get("_budget_triggered");
  // The system prompt stays the same from step to step, and measuring it costs more than the rest of the fit.
  thread_local FitMemo system;
  const bool remembered = section == "system";
  if (remembered && system.holds(trees, text, allotted, extra, marks)) {
    // A remembered fit must leave the state as a real one would, so the marks and the rows are
    // written here too.
    state.set("_budget_triggered", system.marks_after);
    record_rows(state, section, system.rows);
    return system.fitted;
  }
  FitMemo memo{.trees = trees, .text = std::string(remembered ? text : ""), .allotted = allotted, .extra = extra};
  if (remembered) memo.marks_before = marks;
  // The fit changes `marks` in place and fills the rows, so both are read only after it returns.
  memo.fitted.text = budget::fit(
      text, node, allotted, gateway::count_tokens,
      {.marks = &marks, .hysteresis = trees->hysteresis, .extra = std::move(extra), .rows = &memo.fitted.rows});
  memo.marks_after = marks.is_object() ? std::move(marks) : Json::object();
  state.set("_budget_triggered", memo.marks_after);
  memo.rows = Json::array();
  for (const budget::Row& row : memo.fitted.rows) {
    // The gateway's row is missing from the report but stays in `fitted.rows`, where
    // `fit_system_prompt` looks for it.
    if (row.path != gateway_path) memo.rows.push_back(row.to_json());
  }
  record_rows(state, section, memo.rows);
  if (!remembered) return std::move(memo.fitted);
  system = std::move(memo);
  return system.fitted;
}

/// The nodes two or more levels below `system`, whose tags the model never sees.
Strings slot_names() {
  const auto trees = budget::budget_trees();
  Strings names;
  for (const budget::Node& block : trees->at("system").children) {
    for (const budget::Node* node : block.walk()) {
      // The walk yields the block itself as well. Blocks are skipped, so their tags stay in the
      // text that the model gets.
      if (node != &block) names.push_back(node->name);
    }
  }
  return names;
}

/// The text without the slots' tags, in one pass over it.
std::string without_slot_tags(std::string_view text) {
  const Strings names = slot_names();
  const std::set<std::string_view, std::less<>> tags(names.begin(), names.end());
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t open = std::min(text.find('<', at), text.size());
    out.append(text.substr(at, open - at));
    if (open == text.size()) break;
    const size_t name = open + 1 + (text.substr(open + 1, 1) == "/" ? 1 : 0);
    const size_t close = text.find('>', name);
    if (close != text.npos && tags.contains(text.substr(name, close - name))) {
      at = close + 1;
    } else {
      // Just the `<` is passed on, and the search resumes right after it. In `a < b <slot>`, the
      // first `<` runs to the same `>` and matches no name; skipping to that `>` would miss the
      // real tag.
      out.push_back('<');
      at = open + 1;
    }
  }
  return out;
}

std::set<std::string> narrowed(const std::map<std::string, int64_t>& costs, int64_t room) {
  const Strings kept = budget::fit_items({costs.begin(), costs.end()}, room, tools::core_tools());
  return {kept.begin(), kept.end()};
}

}  // namespace

std::string budget_slot_marker(std::string_view name, std::string_view value) {
  // A name that is no slot gets no tags, since `without_slot_tags` would not remove them and the
  // model would see them.
  return has_item(slot_names(), name) ? fmt::format("<{0}>{1}</{0}>", name, value) : std::string(value);
}

std::string fit_system_prompt(std::string_view system_prompt, AgentState& state) {
  const int64_t injectable = runtime::gateway_injectable(runtime::budget_model(state));
  // The size that the gateway may inject competes with the prompt's own slots for the same share,
  // though its text is not here.
  Fitted fitted = fit_section("system", system_prompt, state, {{"gateway", injectable}});
  state.set("_gateway_ceded", budget::ceded(fitted.rows, gateway_path));
  return without_slot_tags(fitted.text);
}

std::string fit_live_state(std::string_view text, AgentState& state) {
  // Empty text returns before the fit, so neither marks nor rows are touched.
  return text.empty() ? "" : fit_section("live", text, state).text;
}

void keep_tool_costs_ahead(std::map<std::string, int64_t> tokens, uint64_t edition, bool unified) {
  schema_costs().keep(std::move(tokens), edition, unified);
}

// Without a set of names there is nothing to narrow, and no row is recorded. Otherwise the schema
// costs are added up and judged against the share; a node that does not shrink skips the marks
// altogether.
ToolNames fit_tool_names(const ToolNames& names, AgentState& state) {
  if (!names) return names;
  const auto trees = budget::budget_trees();
  const budget::Node& node = trees->at("tools");
  const auto costs = schema_costs().of(*names);
  budget::Row row{.path = node.path, .allotted = allotment(node, state), .shrink = node.shrink};
  for (const auto& [name, cost] : costs) row.natural += cost;
  row.triggered = node.shrink != budget::Shrink::none && with_marks(state, [&](Json& marks) {
                    return budget::triggered(marks, node.path, row.natural, row.allotted, trees->hysteresis);
                  });

  std::set<std::string> kept = row.triggered ? narrowed(costs, row.allotted) : *names;
  Json items = Json::array();
  for (const auto& [name, cost] : costs) {
    // The report lists dropped tools too. With costs of 300, 500 and 400, `natural` is 1200; if
    // the second is dropped, `delivered` is 700.
    if (kept.contains(name)) row.delivered += cost;
    items.push_back(Json::object({{"name", name},
                                  {"tokens", cost},
                                  {"core", tools::core_tools().contains(name)},
                                  {"kept", kept.contains(name)}}));
  }
  row.original = join(*names, "\n");
  row.compressed = join(kept, "\n");
  record_rows(state, "tools", Json::array({row.to_json().set("items", std::move(items))}));
  return kept;
}

int64_t measure_request_overhead(std::string_view system_prompt, const ToolNames& names) {
  // No value means all registered tools, so the names are filled in and the count starts over with
  // a real set.
  if (!names) {
    const auto registered = runtime::get_registry().names();
    return measure_request_overhead(system_prompt, std::set(registered.begin(), registered.end()));
  }
  int64_t tokens = gateway::count_tokens(system_prompt);
  for (const auto& [name, cost] : schema_costs().of(*names)) tokens += cost;
  return tokens;
}

Json wire_prompt_budget(const AgentState& state) {
  return state.flag("_gateway_ceded") ? Json::object({{"gateway", 0}}) : Json();
}

}  // namespace qorvane::context
