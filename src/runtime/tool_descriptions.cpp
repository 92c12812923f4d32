/*
 * Builds a short reminder of the active tools, naming a limited number of them but counting all
 * that are allowed.
 */
#include "base/text.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::runtime {
namespace {

constexpr size_t reminded_names = 18;

}  // namespace

std::string ToolRegistry::describe_short_reminder(const std::optional<ToolNames>& allowed) const {
  Strings shown;
  size_t count = 0;
  // Counting continues past the limit: 20 allowed tools give 18 names and "+2 more". Without an
  // allowed set every listed tool counts.
  for (const ToolPtr& tool : list())
    if ((!allowed || allowed->contains(tool->name)) && ++count <= reminded_names) shown.push_back(tool->name);
  if (count > reminded_names)
    shown.push_back(fmt::format("… (+{} more in the native schemas)", count - reminded_names));
  return fmt::format(
      "## Active native tools ({})\nNames: {}\nOnly names present in this request's native function schemas are "
      "callable. Use tool.search when a required capability is absent.",
      count, join(shown, ", "));
}

}  // namespace qorvane::runtime
