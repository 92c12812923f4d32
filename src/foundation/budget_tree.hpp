#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

/// One model request as a tree of token budgets (docs/context-budget.md). Each node takes a share of
/// its parent's budget, floored at a minimum. The operations on text are in budget_fit.hpp.
namespace qorvane::foundation::budget {

using Tokens = int64_t;

inline constexpr std::string_view prefix = "budget.";

/// How a block over its budget is made to fit. `narrow` is for the tool set; text reads it as `truncate`.
enum class Shrink { none, truncate, tail, drop, narrow };
std::string_view to_string(Shrink shrink);

struct Node {
  std::string name;
  std::string path;  ///< dotted, from the top of its tree
  double share = 0;
  Tokens min_tokens = 0;
  Shrink shrink = Shrink::truncate;
  bool hidden = false;  ///< never a tag, and without settings
  std::map<std::string, double, std::less<>> params;
  std::vector<Node> children;

  /// Null when there is none.
  const Node* child(std::string_view name) const;
  const Node* find(std::string_view dotted_path) const;
  /// This node, then each child's walk.
  std::vector<const Node*> walk() const;
};

struct Trees {
  /// Its children are the trees: `output`, `system`, `tools`, `live`, `thread` and `aux`.
  Node top;
  double hysteresis = 0.9;
  Tokens assumed_window = 0;
  Tokens assumed_summary_window = 0;
  double chars_per_token = 0;

  /// The node at a path such as "thread.tool_result". Throws KeyError.
  const Node& at(std::string_view dotted_path) const;
};

/// The content of `data/context_policy/budget.json`.
const Json& raw_defaults();
/// Every `budget.` key with its default, and with its description.
Json config_defaults();
Json config_descriptions();
/// The value converted for that key. Throws ValueError.
Json validate(std::string_view key, const Json& value);

/// The trees under the settings that `get` reads (null: not set); without it, the shipped ones.
Trees load(const std::function<Json(std::string_view)>& get = {});
/// The trees under the current runtime settings: the same object until one of those changes.
std::shared_ptr<const Trees> budget_trees();

Tokens allot(const Node& node, Tokens parent_budget);

struct WindowSplit {
  Tokens output = 0;
  Tokens input = 0;
};
/// A positive `max_output` caps the output reserve.
WindowSplit split_window(const Trees& trees, Tokens window, Tokens max_output = 0);

}  // namespace qorvane::foundation::budget
