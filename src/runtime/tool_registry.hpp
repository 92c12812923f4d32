#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/tool.hpp"

namespace qorvane::runtime {

using ToolNames = std::set<std::string, std::less<>>;

/// The table of tools, and the one place where a call is checked before its handler runs.
class ToolRegistry {
 public:
  /// False for a bad name, for one held by a built-in or another provider, and without `overwrite`
  /// for any taken one.
  bool register_tool(Tool tool, bool overwrite = true);
  bool unregister(std::string_view name);
  /// Withdraws a whole provider; returns the number of tools removed.
  int unregister_source(std::string_view source);

  /// Null when unknown.
  ToolPtr get(std::string_view name) const;
  /// Sorted by name.
  std::vector<ToolPtr> list() const;
  ToolNames names() const;
  /// Sources in the order of their first tool by name.
  std::vector<std::pair<std::string, std::vector<ToolPtr>>> list_by_source() const;
  /// Grows with every change: the key of anything cached about the table.
  uint64_t version() const;

  /// Checks trust, arguments and the private-file rules, then runs the handler. Every failure is a
  /// result; only `Interrupted` and `ExitRequest` pass through.
  ToolResult invoke(const std::string& name, const Json& params, ToolCtx& ctx) const;

  /// The system prompt's reminder of the callable names; all tools without `allowed`.
  std::string describe_short_reminder(const std::optional<ToolNames>& allowed = {}) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ToolPtr, std::less<>> tools_;
  uint64_t version_ = 0;
};

ToolRegistry& get_registry();

struct ToolBinding {
  std::string_view name;
  ToolHandler handler;
};
/// Registers built-in tools from `data/tools/<family>.json`, an array of records with `name`,
/// `description`, `schema` and optionally `capabilities`. A record without a binding is not
/// offered; a binding without a record throws KeyError.
void bind_tools(std::string_view family, const std::vector<ToolBinding>& bindings);
/// Starts parsing every family's records on a thread of their own, for the bindings that follow.
void read_tool_records_ahead();

}  // namespace qorvane::runtime
