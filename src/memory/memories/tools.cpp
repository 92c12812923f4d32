/*
 * Exposes the memory store as four tools, turning JSON arguments into store calls and their
 * outcomes into tool results. Reading a memory also counts as a use, while listing goes through
 * the search and counts none. The rules on names, scopes and limits are left to the store.
 */
#include "memory/tools.hpp"

#include "base/utf8.hpp"
#include "memory/memories/store.hpp"
#include "memory/memories/usage.hpp"
#include "memory/tool_support.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::memory {
namespace {

using runtime::text_arg;
using runtime::ToolCtx;
using runtime::ToolResult;

constexpr size_t preview_chars = 500;
constexpr int64_t default_limit = 10;

ToolResult mem_read(const Json& args, ToolCtx& /*ctx*/) {
  const std::string name = text_arg(args, "name");
  const auto record = read_memory(name);
  if (!record) return runtime::tool_error(fmt::format("memory '{}' not found in the current scope", name));
  // Comes after the check, so asking for an unknown name adds no row to the usage file.
  touch({name});
  return runtime::tool_ok(
      Json::object({{"name", name}, {"meta", record->meta}, {"body", record->body}, {"path", record->path.native()}}));
}

ToolResult mem_save(const Json& args, ToolCtx& ctx) {
  if (text_arg(args, "body").empty()) return runtime::tool_error("missing 'name' or 'body'");
  // The evidence is worked out first and handed to the callback, which does the write. `overwrite`
  // is not set, so the draft's default of true applies and saving under a known name replaces that
  // memory. A scope that does not parse is left to the default of the type.
  return result_of(save_with_evidence(args, ctx, [&](Evidence evidence) {
    return write_memory({.name = text_arg(args, "name"),
                         .type = text_arg(args, "type", "project"),
                         .description = text_arg(args, "description"),
                         .body = text_arg(args, "body"),
                         .scope = scope_names.parse(text_arg(args, "scope")),
                         .importance = args["importance"].to_double().value_or(default_importance),
                         .evidence = std::move(evidence)});
  }));
}

ToolResult mem_delete(const Json& args, ToolCtx& /*ctx*/) { return result_of(delete_memory(text_arg(args, "name"))); }

ToolResult mem_list(const Json& args, ToolCtx& /*ctx*/) {
  const int64_t limit = runtime::int_arg(args, "limit", default_limit);
  Json::Array rows;
  // An empty query matches everything, so this doubles as a plain listing, ordered by importance
  // and then by time. The search holds `limit` within 1 to 50.
  for (const auto& [entry, score] : search_memories(text_arg(args, "query"), text_arg(args, "type"), limit)) {
    rows.push_back(to_json(entry).set("body_preview", first_chars(entry.body, preview_chars)).set("score", score));
  }
  return rows_result(rows);
}

}  // namespace

void register_memory_tools() {
  runtime::bind_tools(
      "memory", {{"mem.read", mem_read}, {"mem.save", mem_save}, {"mem.delete", mem_delete}, {"mem.list", mem_list}});
}

}  // namespace qorvane::memory
