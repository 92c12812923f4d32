/*
 * Runs a step's calls in parallel when each names a tool on a fixed list. The gate has to be asked
 * first, since the dispatcher does not test the names again; it fills one result slot per call, so
 * the answers keep the order of the calls.
 */
#include "engine/read_only_batch.hpp"

#include <algorithm>

#include "base/thread.hpp"
#include "runtime/current_agent.hpp"

namespace qorvane::engine {
namespace {

constexpr size_t max_workers = 8;

bool is_read_only(const PreparedCall& call) {
  return is_one_of(call.name, {"ls", "diff", "glob", "grep", "read", "think", "web_fetch", "web_search", "fs.ls",
                               "fs.diff", "fs.glob", "fs.grep", "fs.read", "web.fetch", "web.search"});
}

}  // namespace

bool can_batch_read_only(std::span<const PreparedCall> calls) {
  return calls.size() > 1 && std::ranges::all_of(calls, is_read_only);
}

std::vector<std::optional<runtime::ToolResult>> dispatch_read_only_batch(std::span<const PreparedCall> calls,
                                                                         const std::vector<size_t>& runnable,
                                                                         const runtime::ToolCtx& ctx) {
  std::vector<std::optional<runtime::ToolResult>> results(calls.size());
  const std::string owner = runtime::get_thread_agent_id();
  // Each worker writes just its own slot, so `results` needs no lock while `runnable` names no
  // position twice. Of four calls with `runnable` {0, 2}, slots 1 and 3 stay empty.
  parallel_for("ro-batch", runnable.size(), max_workers, [&](size_t index) {
    if (ctx.interrupt_event.is_set()) return;
    const PreparedCall& call = calls[runnable[index]];
    auto& result = results[runnable[index]];
    try {
      // The agent id is bound to a thread, so each worker takes on the caller's.
      const ScopeExit binding = runtime::thread_agent(owner);
      runtime::ToolCtx own = ctx;
      result = invoke_tool(call, own);
    } catch (const std::exception& error) {
      result = runtime::tool_error(std::string("parallel dispatch failed: ") + error.what(), {{"tool", call.name}});
    }
  });
  return results;
}

}  // namespace qorvane::engine
