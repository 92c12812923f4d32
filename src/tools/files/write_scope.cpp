/*
 * Gathers the path scopes that bind an agent, hands them to a child, tests a path against one
 * scope and builds the refusal. Scopes stay separate lists, since merging them would let a path
 * pass that lies in just one.
 */
#include "tools/files/write_scope.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qorvane::tools {
namespace {

constexpr const char* inherited_key = "_inherited_scopes";

}  // namespace

std::vector<Strings> write_boundaries(const runtime::AgentState& state) {
  return state.read([](const Json& record) {
    std::vector<Strings> scopes{record["_contract"]["scope"]["paths"].strings()};
    for (const Json& scope : record[inherited_key].items()) scopes.push_back(scope.strings());
    // An empty list sets no boundary here; kept, it would match no path and so forbid each write.
    std::erase(scopes, Strings());
    return scopes;
  });
}

void inherit_write_boundaries(runtime::AgentState& child, const runtime::AgentState& parent) {
  const std::vector<Strings> scopes = write_boundaries(parent);
  if (!scopes.empty()) child.set(inherited_key, Json::Array(scopes.begin(), scopes.end()));
}

bool path_in_scope(const Strings& scope, const Path& path, const Path& cwd) {
  const Path base = real_path(cwd);
  // Joining keeps an absolute path as it is, while a relative one is taken from the resolved cwd.
  const Path target = real_path(base / path);
  return std::ranges::any_of(scope,
                             [&](const std::string& entry) { return is_within(target, real_path(base / entry)); });
}

runtime::ToolResult scope_violation(const Strings& scope, const Path& path) {
  return runtime::tool_error(
      fmt::format("{} is outside the scope your contract declares ({}). Reading anywhere is fine; changing anything "
                  "outside that list is not. If the work genuinely needs it, say so in your outputs and let your "
                  "caller decide.",
                  path.native(), join(scope, ", ")),
      {{"path", path.native()}, {runtime::result_flag::advisory, true}});
}

}  // namespace qorvane::tools
