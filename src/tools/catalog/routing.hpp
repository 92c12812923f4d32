#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"

/// Picks the registered tools worth showing for a task. It only narrows what is shown and authorises nothing.
namespace qorvane::tools {

/// Always shown when registered, and never dropped to fit a budget.
const std::set<std::string>& core_tools();

/// The core tools, the families that the query's words call for, the skills' tools and a few related ones.
std::set<std::string> select_tool_names(std::string_view query);
/// Builds the index that the choice reads, ahead of the first choice. It serves while the registry stays as it is.
void index_tools_ahead();
/// The best candidates for an explicit request, best first.
Strings discover_tool_names(std::string_view query, size_t limit = 12);

/// The selection, together with all that was visible earlier in the task. `state` is the agent's
/// state record, locked by the caller; the result is remembered there.
std::set<std::string> stable_visible_names(std::string_view query, Json& state);
/// Adds to the tools that stay visible for the rest of the task, and returns all of them.
std::set<std::string> keep_visible(Json& state, std::set<std::string> names);
/// Adds a line to the text, beyond the task's own, that routing considers for the rest of the task.
void extend_routing_query(Json& state, std::string_view text);

/// Adds a family: tools whose names begin with a selector are shown when a trigger occurs in the task.
/// It replaces a group with the same selectors. Throws ValueError when either list is blank.
void register_group(const Strings& triggers, const Strings& selectors);
void unregister_group(const Strings& selectors);

}  // namespace qorvane::tools
