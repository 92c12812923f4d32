#pragma once

#include <functional>

#include "memory/evidence/citations.hpp"
#include "memory/guarded_files.hpp"
#include "runtime/tool.hpp"

/// What the memory tools and the skill tools share.
namespace qorvane::memory {

/// The store's answer as a result that has both `result` and `error`.
inline runtime::ToolResult result_of(const Outcome& outcome) {
  return outcome ? runtime::tool_ok(outcome.message, {{"error", ""}})
                 : runtime::tool_error(outcome.message, {{"result", ""}});
}

inline runtime::ToolResult rows_result(const Json::Array& rows) {
  return runtime::tool_ok(rows, {{"count", rows.size()}});
}

/// Saves with the call's `evidence`. A bad citation is a failure, and nothing is saved.
inline Outcome save_with_evidence(const Json& args, const runtime::ToolCtx& ctx,
                                  const std::function<Outcome(Evidence)>& save) {
  return attempt([&] { return save(resolve_evidence(args["evidence"].strings(), ctx.directory())); });
}

}  // namespace qorvane::memory
