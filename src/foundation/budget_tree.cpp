/*
 * Builds the budget trees from the shipped JSON file overlaid with runtime settings, and derives
 * the list of settings from that same file. Both walk the specs given by tree_specs, so a
 * setting's key is the prefix plus the node's path and a leaf name. budget_trees caches the built
 * result behind a lock and rebuilds it when an override under the prefix changes. allot and
 * split_window then turn shares into token counts.
 */
#include "foundation/budget_tree.hpp"

#include "base/data.hpp"
#include "base/lists.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/setting_table.hpp"

namespace qorvane::foundation::budget {
namespace {

using Getter = std::function<Json(std::string_view)>;

// The order must match the Shrink enum, because parse_shrink and to_string convert between name
// and value by position.
constexpr std::array<std::string_view, 5> shrink_names{"none", "truncate", "tail", "drop", "narrow"};
constexpr std::pair<std::string_view, std::string_view> scalars[] = {
    {"hysteresis", "Once compressed, a block is released only below this fraction of its allotment"},
    {"assumed_window", "Window (tokens) assumed for a model that has not reported one yet"},
    {"assumed_summary_window", "Window (tokens) assumed for a summarizer that has not reported one yet"},
    {"chars_per_token", "Characters per token when a token budget becomes a character cut"},
};

Shrink parse_shrink(const Json& name, Shrink fallback) {
  const auto found = std::ranges::find(shrink_names, name.str());
  return found == shrink_names.end() ? fallback : static_cast<Shrink>(found - shrink_names.begin());
}

/// The file's trees by their top names.
Json::Object tree_specs() {
  // The input level gets no node of its own: its children become trees beside output and aux, so a
  // path starts with "thread" and not with "input.thread".
  const Json& file = raw_defaults();
  Json::Object trees = file["input"]["children"].members();
  trees.emplace(trees.begin(), "output", file["output"]);
  trees.emplace_back("aux", file["aux"]);
  return trees;
}

void add_defaults(Json& defaults, const std::string& key, const Json& spec) {
  // A hidden node offers no settings, but the walk still goes below it, and its name stays part of
  // its children's keys.
  if (!spec["hidden"].as_bool()) {
    if (spec.has("share")) defaults.set(key + ".share", spec["share"].as_double());
    if (spec.has("min_tokens")) defaults.set(key + ".min", spec["min_tokens"].as_int());
    if (spec.has("shrink")) defaults.set(key + ".shrink", spec["shrink"]);
    for (const auto& [name, value] : spec["params"].members()) defaults.set(key + "." + name, value);
  }
  for (const auto& [name, child] : spec["children"].members()) add_defaults(defaults, key + "." + name, child);
}

std::string description_of(std::string_view key) {
  // Relies on the key starting with the prefix, which holds for the keys config_defaults makes.
  const std::string_view path = key.substr(prefix.size());
  for (const auto& [name, description] : scalars) {
    if (path == name) return std::string(description);
  }
  // For "budget.thread.tool_result.min" the place becomes "thread tool_result" and the leaf "min".
  // A leaf that is none of the three known ones is described as a parameter.
  const size_t last_dot = path.rfind('.');
  const std::string where = replace_all(path.substr(0, last_dot), ".", " ");
  const std::string_view leaf = path.substr(last_dot + 1);
  if (leaf == "share") return fmt::format("Share of the parent budget given to {} (floor-only; no ceiling)", where);
  if (leaf == "min") return fmt::format("Minimum tokens for {}, whatever the window", where);
  if (leaf == "shrink") return fmt::format("How {} is compressed once over budget: {}", where, join(shrink_names, "/"));
  return fmt::format("{}: {} (fraction of the thread budget)", where, replace_all(leaf, "_", " "));
}

Json configured(const Getter& get, std::string_view name, const Json& shipped) {
  // An empty getter would throw if called, so it is tested first. A null from the getter selects
  // the shipped value.
  Json value = get ? get(fmt::format("{}{}", prefix, name)) : Json();
  return value.is_null() ? shipped : value;
}

/// Children inherit the file's way of shrinking, not a configured one.
Node build(const std::string& name, const std::string& path, const Json& spec, Shrink inherited, const Getter& get) {
  const Shrink shipped = parse_shrink(spec["shrink"], inherited);
  Node node{.name = name,
            .path = path,
            .share = configured(get, path + ".share", spec["share"]).as_double(),
            .min_tokens = configured(get, path + ".min", spec["min_tokens"]).as_int(),
            .shrink = parse_shrink(configured(get, path + ".shrink", {}), shipped),
            .hidden = spec["hidden"].as_bool()};
  for (const auto& [param, value] : spec["params"].members()) {
    node.params[param] = configured(get, path + "." + param, value).as_double();
  }
  for (const auto& [child, child_spec] : spec["children"].members()) {
    node.children.push_back(build(child, path + "." + child, child_spec, shipped, get));
  }
  return node;
}

}  // namespace

std::string_view to_string(Shrink shrink) { return shrink_names.at(static_cast<size_t>(shrink)); }

const Node* Node::child(std::string_view child_name) const { return find_by(children, &Node::name, child_name); }

const Node* Node::find(std::string_view dotted_path) const {
  const Node* node = this;
  // Empty steps are skipped, so an empty path gives this node itself. Once a step is missing, the
  // node stays null to the end.
  for (const auto& step : qorvane::split(dotted_path, ".")) {
    if (node && !step.empty()) node = node->child(step);
  }
  return node;
}

// The pointers lead into this tree, so they hold only while it is neither moved nor changed.
std::vector<const Node*> Node::walk() const {
  std::vector<const Node*> nodes{this};
  for (const Node& below : children) std::ranges::copy(below.walk(), std::back_inserter(nodes));
  return nodes;
}

const Node& Trees::at(std::string_view dotted_path) const {
  const Node* node = top.find(dotted_path);
  if (!node) throw KeyError(fmt::format("unknown budget level: {}", dotted_path));
  return *node;
}

const Json& raw_defaults() { return data_json("context_policy/budget.json"); }

Json config_defaults() {
  Json defaults = Json::object();
  for (const auto& [name, description] : scalars) {
    if (raw_defaults().has(name)) defaults.set(fmt::format("{}{}", prefix, name), raw_defaults()[name]);
  }
  for (const auto& [name, spec] : tree_specs()) add_defaults(defaults, std::string(prefix) + name, spec);
  return defaults;
}

Json config_descriptions() {
  // Starts from the defaults and replaces each value, so both lists have the same keys.
  Json descriptions = config_defaults();
  for (auto& [key, value] : descriptions.mutable_members()) value = description_of(key);
  return descriptions;
}

Json validate(std::string_view key, const Json& value) {
  const auto require = [key](bool holds, std::string_view rule) {
    if (!holds) throw ValueError(fmt::format("{} {}", key, rule));
  };
  // Handled before the conversion to a number, because this value is a word.
  if (key.ends_with(".shrink")) {
    const std::string choice = to_lower(trim(value.text()));
    require(has_item(shrink_names, choice), "expects " + join(shrink_names, ", "));
    return choice;
  }
  const double number = number_for(key, value);
  const Tokens whole = Json(number).as_int();
  if (is_one_of(key, {"budget.assumed_window", "budget.assumed_summary_window"})) {
    require(whole > 0, "must be greater than 0");
    return whole;
  }
  if (key.ends_with(".min")) {
    require(whole >= 0, "must be 0 or greater");
    return whole;
  }
  // Shares and parameters may run from 0 to 1, both included. Hysteresis must also be above 0,
  // while chars_per_token has no upper limit: 3.5 passes for it and fails for a share.
  require(key == "budget.chars_per_token" || (number >= 0 && number <= 1), "must be between 0 and 1");
  require(number > 0 || !is_one_of(key, {"budget.chars_per_token", "budget.hysteresis"}), "must be greater than 0");
  return number;
}

Trees load(const Getter& get) {
  const auto scalar = [&](std::string_view name) { return configured(get, name, raw_defaults()[name]); };
  Trees trees{.assumed_window = scalar("assumed_window").as_int(),
              .assumed_summary_window = scalar("assumed_summary_window").as_int(),
              .chars_per_token = scalar("chars_per_token").as_double()};
  // A configured value of 0 or less is ignored and the default in Trees stays.
  if (const double hysteresis = scalar("hysteresis").as_double(); hysteresis > 0) trees.hysteresis = hysteresis;
  for (const auto& [name, spec] : tree_specs()) {
    // The name serves as the path too, without the prefix, which configured puts in front when it
    // looks up a setting.
    trees.top.children.push_back(build(name, name, spec, Shrink::truncate, get));
  }
  return trees;
}

std::shared_ptr<const Trees> budget_trees() {
  struct Loaded {
    Json overrides;
    std::shared_ptr<const Trees> trees;
  };
  static Locked<Loaded> cache;

  Json overrides = runtime_overrides();
  // Other settings are dropped before the comparison, so changing one of them does not cause a
  // rebuild.
  std::erase_if(overrides.mutable_members(), [](const auto& entry) { return !entry.first.starts_with(prefix); });
  // The lock is held through the load, so concurrent callers do not build the same trees twice.
  // Callers that still hold the older trees keep them alive through their own pointer.
  const auto loaded = cache.lock();
  if (!loaded->trees || loaded->overrides != overrides) {
    loaded->trees = std::make_shared<const Trees>(load([&](std::string_view key) { return overrides[key]; }));
    // Moved only after the load, which reads overrides through the lambda. If the load throws, the
    // cache keeps its earlier pair.
    loaded->overrides = std::move(overrides);
  }
  return loaded->trees;
}

// With a share of 0.25 and a minimum of 300, a parent budget of 4000 gives 1000 and one of 1000
// gives 300. The minimum holds even when it exceeds the parent's budget.
Tokens allot(const Node& node, Tokens parent_budget) {
  return std::max(node.min_tokens,
                  static_cast<Tokens>(node.share * static_cast<double>(std::max<Tokens>(0, parent_budget))));
}

WindowSplit split_window(const Trees& trees, Tokens window, Tokens max_output) {
  window = std::max<Tokens>(0, window);
  // A max_output of 0 or less is replaced by the window and so caps nothing. The last term keeps
  // the input from going negative when the output's minimum exceeds the window. With a window of
  // 1000, an allotment of 250 and a max_output of 200, the split is 200 and 800.
  const Tokens output = std::min({allot(trees.at("output"), window), max_output > 0 ? max_output : window, window});
  return {output, window - output};
}

}  // namespace qorvane::foundation::budget
