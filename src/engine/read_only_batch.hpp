#pragma once

#include <optional>
#include <span>
#include <vector>

#include "engine/tool_call.hpp"
#include "runtime/tool.hpp"

/// A step whose calls only look runs them at once: three searches cost the slowest, not their sum.
namespace qorvane::engine {

/// One call that changes anything keeps the whole step in order.
bool can_batch_read_only(std::span<const PreparedCall> calls);

/// Runs the calls at the positions in `runnable` and returns one entry for each of `calls`: no value
/// for one that was left out, or not started because the context's interrupt event was set.
std::vector<std::optional<runtime::ToolResult>> dispatch_read_only_batch(std::span<const PreparedCall> calls,
                                                                         const std::vector<size_t>& runnable,
                                                                         const runtime::ToolCtx& ctx);

}  // namespace qorvane::engine
