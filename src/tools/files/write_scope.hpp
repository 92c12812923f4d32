#pragma once

#include <vector>

#include "runtime/tool.hpp"

/// Where a sub-agent may write. A scope lists files and directories, relative to the agent's own.
namespace qorvane::tools {

/// The `scope.paths` of the agent's contract and of its ancestors'. A change must lie in every one.
std::vector<Strings> write_boundaries(const runtime::AgentState& state);
/// Binds a child as its parent is bound, so that delegating is no way out of a scope.
void inherit_write_boundaries(runtime::AgentState& child, const runtime::AgentState& parent);

/// With all links resolved.
bool path_in_scope(const Strings& scope, const Path& path, const Path& cwd);
runtime::ToolResult scope_violation(const Strings& scope, const Path& path);

}  // namespace qorvane::tools
