/*
 * Binds the `fs.*` handlers and `tool.search` to the tool registry. Each file handler is wrapped,
 * so that a call passes the private-file check, then the credential check, and only then reaches
 * the handler; refusals and file errors come back as tool results. The search tool is bound bare
 * and works on the session state, where it records the query and the names it found.
 */
#include "tools/register.hpp"

#include "foundation/runtime_config.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/private_files.hpp"
#include "tools/catalog/routing.hpp"
#include "tools/catalog/wire.hpp"
#include "tools/files/gate.hpp"
#include "tools/files/handlers.hpp"

namespace qorvane::tools {
namespace {

namespace private_files = safety::private_files;

constexpr int64_t default_search_limit = 12;
constexpr int64_t max_search_limit = 24;

/// A tool that shows or changes a file's content on credential material asks, as the shell does.
std::optional<ToolResult> check_credential_reads(std::string_view name, const Json& args, ToolCtx& ctx) {
  // `fs.delete`, `fs.ls` and `fs.glob` pass without this check. For `fs.grep` only the path named
  // in the call is tested here; files met below a folder are judged one by one in its handler.
  if (!is_one_of(name, {"fs.read", "fs.write", "fs.edit", "fs.multi_edit", "fs.diff", "fs.grep"})) return std::nullopt;
  for (const std::string_view key : {"path", "a", "b", "file", "file_path"}) {
    const std::string path = args[key].str();
    if (path.empty()) continue;
    // The first refusal ends the loop, so a call that names two files is refused if either one is.
    if (auto refusal = check_file_read_policy(private_files::canonical(path, ctx.directory()), ctx)) return refusal;
  }
  return std::nullopt;
}

/// Keeps the private-file rules in force for a caller that goes around the registry.
runtime::ToolBinding file_tool(std::string_view name, ToolResult (*handler)(const Json&, ToolCtx&)) {
  // The lambda keeps `name` as a view, so the characters must outlive the binding; the callers
  // pass string literals.
  return {name, [name, handler](const Json& args, ToolCtx& ctx) {
            try {
              private_files::check_tool(name, args, ctx.directory());
              // Both checks run before the handler, so a refused write or edit has not touched the
              // file.
              if (auto refusal = check_credential_reads(name, args, ctx)) return *refusal;
              return handler(args, ctx);
            } catch (const private_files::PrivateFileError& error) {
              return runtime::tool_error(error.what(), {{"status", private_files::denied_status}});
            } catch (const OsError& error) {
              return runtime::tool_error(error.what());
            }
          }};
}

ToolResult tool_search(const Json& args, ToolCtx& ctx) {
  const std::string query = runtime::text_arg(args, "query");
  if (query.empty()) return runtime::missing_argument("query");
  const auto limit = runtime::int_arg(args, "limit", default_search_limit, 1, max_search_limit);
  const Strings names = discover_tool_names(query, static_cast<size_t>(limit));
  const bool unified = foundation::config_flag("use_unified_catalog");
  Strings called;  // the model reads them as it can call them
  for (const std::string& name : names) called.push_back(wire_name(name, unified));
  // The state keeps the names as discovery returned them, not the wire names in `called`. Query
  // and names go in with one update, so they change together.
  ctx.state->update([&](Json& state) {
    extend_routing_query(state, query);
    keep_visible(state, {names.begin(), names.end()});
  });
  return runtime::tool_ok(
      called, {{"count", called.size()},
               {"instruction",
                "Matching schemas will be available on the next model turn when runtime authorization permits them. "
                "Continue with the newly available native tool; do not probe logs or source code for it."}});
}

}  // namespace

void register_file_tools() {
  runtime::bind_tools("fs", {
                                file_tool("fs.read", fs_read),
                                file_tool("fs.write", fs_write),
                                file_tool("fs.delete", fs_delete),
                                file_tool("fs.edit", fs_edit),
                                file_tool("fs.multi_edit", fs_multi_edit),
                                file_tool("fs.diff", fs_diff),
                                file_tool("fs.ls", fs_ls),
                                file_tool("fs.grep", fs_grep),
                                file_tool("fs.glob", fs_glob),
                            });
}

void register_discovery_tools() { runtime::bind_tools("discovery", {{"tool.search", tool_search}}); }

}  // namespace qorvane::tools
