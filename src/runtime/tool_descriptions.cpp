#include "base/text.hpp"
#include "base/utf8.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::runtime {
namespace {

constexpr size_t reminded_names = 18;
constexpr size_t description_limit = 240;

/// The place of a source's group, and its heading.
std::pair<int, std::string> group_heading(const std::string& source) {
  if (source == builtin_source) return {0, "Built-in tools"};
  if (source.starts_with("skill:")) return {1, "Skill: " + remove_prefix(source, "skill:")};
  if (source.starts_with("mcp:")) return {2, "MCP server: " + remove_prefix(source, "mcp:")};
  return {3, source};
}

std::string describe_tool(const Tool& tool) {
  const Strings required_names = tool.schema["required"].strings();
  Strings required;
  Strings optional;
  for (const auto& [name, rule] : tool.schema["properties"].members()) {
    const std::string type = or_default(rule["type"].text(), "any");
    if (has_item(required_names, name))
      required.push_back(fmt::format("{}:{}", name, type));
    else if (rule.has("default"))
      optional.push_back(fmt::format("{}:{}={}", name, type, rule["default"].literal()));
    else
      optional.push_back(fmt::format("{}?:{}", name, type));
  }
  const std::string description = join(split_lines(trim(tool.description)), " ");
  std::string text = fmt::format("- {} — {}\n", tool.name, ellipsize(description, description_limit, "..."));
  if (!required.empty()) text += "    required: " + join(required, ", ") + "\n";
  if (!optional.empty()) text += "    optional: " + join(optional, ", ") + "\n";
  return text;
}

}  // namespace

std::string ToolRegistry::describe_short_reminder(const std::optional<ToolNames>& allowed) const {
  Strings shown;
  size_t count = 0;
  for (const ToolPtr& tool : list())
    if ((!allowed || allowed->contains(tool->name)) && ++count <= reminded_names) shown.push_back(tool->name);
  if (count > reminded_names)
    shown.push_back(fmt::format("… (+{} more in the native schemas)", count - reminded_names));
  return fmt::format(
      "## Active native tools ({})\nNames: {}\nOnly names present in this request's native function schemas are "
      "callable. Use tool.search when a required capability is absent.",
      count, join(shown, ", "));
}

std::string ToolRegistry::describe_for_prompt(const std::optional<ToolNames>& allowed) const {
  std::map<std::pair<int, std::string>, std::string> groups;
  for (const ToolPtr& tool : list())
    if (!allowed || allowed->contains(tool->name)) groups[group_heading(tool->source)] += describe_tool(*tool);
  std::string text;
  for (const auto& [heading, body] : groups) text += fmt::format("## {}\n{}\n", heading.second, body);
  return trim_right(text);
}

}  // namespace qorvane::runtime
