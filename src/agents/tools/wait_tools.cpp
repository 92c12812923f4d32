/*
 * Lets an agent wait for children that were started earlier, or look at its branches without
 * waiting. await_spawns settles on a list of ids, blocks in await_all until they finish or it
 * gives up, and has results_of describe them; agent_wait does the same for a single agent with an
 * optional timeout. Agents are looked up by id again at each stage, since one can be removed while
 * it is being waited for. Both waits heed the interrupt event of the call.
 */
#include "agents/branches/branch.hpp"
#include "agents/tools/common.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentPtr;
using runtime::AgentStatus;
using runtime::guarded;

// Twenty minutes for the whole list in one await_all, not for each child.
constexpr Seconds await_limit = 1200s;

// Without a batch id this picks the children that have work; with one it picks all of that group,
// including those that have no work. An unknown caller yields an empty list. The lock covers both
// the list and the lookups, so they match, and the caller's own list is copied, not changed.
Strings children_to_await(const std::string& caller_id, const std::string& batch_id) {
  const auto lock = runtime::lock_registry();
  const AgentPtr caller = runtime::get_agent(caller_id);
  Strings ids = caller ? caller->child_ids : Strings{};
  std::erase_if(ids, [&](const std::string& id) {
    const AgentPtr child = runtime::get_agent(id);
    return !child || (batch_id.empty() ? !has_work(*child) : child->group_id != batch_id);
  });
  return ids;
}

// Drops an id as well when its agent no longer exists; otherwise a removed child would keep
// await_all waiting until its deadline.
Strings unfinished(Strings ids) {
  std::erase_if(ids, [](const std::string& id) {
    const AgentPtr agent = runtime::get_agent(id);
    return !agent || end_status(*agent) || !has_work(*agent);
  });
  return ids;
}

/// Returns why it gave up, having aborted the rest; empty when all finished.
std::string_view await_all(const Strings& ids, const Event& interrupt) {
  const Deadline deadline(await_limit);
  // Each pass filters the full list again, not the previous remainder, so a child that has been
  // given new work in the meantime is waited for again.
  for (Strings running = unfinished(ids); !running.empty(); running = unfinished(ids)) {
    if (interrupt.is_set() || deadline.expired()) {
      for (const std::string& id : running) runtime::abort_agent(id);
      // If both have happened, the interrupt is the one named.
      return interrupt.is_set() ? " (interrupted)" : " (timed out)";
    }
    pause_watching(running, interrupt, 500ms);
  }
  return {};
}

// Counts only agents that are found. For one done, one failed and one unknown id the summary reads
// "1/2 succeeded", `ok` is false and the unknown id is listed apart.
ToolResult results_of(const Strings& ids, std::string_view ending) {
  const auto lock = runtime::lock_registry();
  std::string entries;
  size_t count = 0;
  size_t succeeded = 0;
  Strings missing;
  for (const std::string& id : ids) {
    const AgentPtr agent = runtime::get_agent(id);
    if (!agent) {
      missing.push_back(id);
      continue;
    }
    // An agent without an end status, such as one still running, shows its current status and does
    // not count as succeeded.
    const AgentStatus status = end_status(*agent).value_or(agent->status);
    ++count;
    succeeded += status == AgentStatus::done;
    entries += fmt::format("\n{}\nGoal: {} [status={}]", entry_heading(id, status == AgentStatus::done), agent->name,
                           to_string(status));
    if (!agent->result.empty()) entries += "\nResult: " + first_chars(agent->result, 400);
    if (!agent->error.empty()) entries += "\nError: " + first_chars(agent->error, 200);
  }
  // Else a mistyped id would read as a child that succeeded.
  if (!missing.empty()) entries += "\n\nNo such agent (never spawned, or removed): " + join(missing, ", ");
  return tool_ok(fmt::format("═══ Sub-agent Results ({0} agents) ═══{1}\n\n═══ Summary: {2}/{0} succeeded{3} ═══",
                             count, entries, succeeded, ending))
      .set("ok", succeeded == count);
}

ToolResult await_spawns(const Json& args, ToolCtx& ctx) {
  const std::string caller = spawner_of(ctx).parent_id;
  Strings ids = args["agent_ids"].strings();
  if (ids.empty() && caller.empty()) return tool_error("No agent_ids specified and no current agent");
  // Explicit ids take precedence, so `batch_id` is read only when none were given.
  if (ids.empty()) ids = children_to_await(caller, text_arg(args, "batch_id"));
  if (ids.empty()) return tool_ok("No agents to wait for.");
  const ScopeExit waiting = blocked_on_others(caller);
  // await_all has returned before results_of starts, so the registry lock taken there is not held
  // during the wait.
  return results_of(ids, await_all(ids, ctx.interrupt_event));
}

// Waits for one agent and, unlike await_all, does not abort it when the time is up.
ToolResult agent_wait(const Json& args, ToolCtx& ctx) {
  const std::string id = text_arg(args, "agent_id");
  if (id.empty()) return runtime::missing_argument("agent_id");
  std::optional<Seconds> timeout;
  if (const auto seconds = args["timeout"].to_double()) timeout = Seconds(*seconds);

  const ScopeExit waiting = blocked_on_others(caller_of(ctx));
  // An agent that ended badly also gets here: the call succeeds because the wait did, and `status`
  // tells how the agent ended.
  if (const AgentPtr agent = wait_for_agent(id, {timeout, ctx.interrupt_event})) {
    const std::string_view status = to_string(guarded(agent->status));
    return tool_ok(fmt::format("Agent {}: {}", id, status), {{"status", status}});
  }
  // Checked first, because an empty answer from the wait can mean an interrupt, an unknown id or
  // that time ran out.
  if (ctx.interrupt_event.is_set()) return tool_error(fmt::format("wait interrupted: agent '{}'", id));
  // Rounded down first, since the format alone would round to nearest: a timeout of 12.7 reads as
  // 12s, not 13s.
  ToolResult result = tool_error(fmt::format("agent '{}' not found, or {} {:.0f}s", id,
                                             timeout ? "did not finish within the requested" : "made no progress for",
                                             std::floor(timeout.value_or(agent_stall_limit).count())));
  if (const std::string partial = rescue_partial_reply(id); !partial.empty()) result.set("result", partial);
  return result;
}

ToolResult branch_status(const Json& args, ToolCtx& ctx) {
  const std::string caller = caller_of(ctx);
  if (caller.empty()) return tool_error(no_current_agent);
  if (const std::string id = text_arg(args, "branch_id"); !id.empty()) {
    const BranchPtr branch = get_branch(id);
    if (!branch) return tool_error(fmt::format("no such branch '{}'", id));
    // Only the owner may look at a branch by id, just as the listing below covers only the
    // caller's own.
    if (branch->owner_agent_id != caller) return tool_error(fmt::format("branch '{}' belongs to another agent", id));
    // Comes before the report so that it reflects what supervising has just found.
    branch->supervise();
    const Json report = branch->status_report();
    // Gives the report twice, as indented text and as fields of the result.
    return tool_ok(report.dump({.indent = 1})).merge(report);
  }
  Json reports = Json::array();
  for (const BranchPtr& branch : branches_for(caller)) reports.push_back(branch->status_report());
  if (reports.empty()) return tool_ok("You have not delegated any work.");
  return tool_ok(reports.dump({.indent = 1}), {{"branches", reports}});
}

}  // namespace

void register_wait_tools() {
  runtime::bind_tools("delegation",
                      {{"await_spawns", await_spawns}, {"agent.wait", agent_wait}, {"branch_status", branch_status}});
}

}  // namespace qorvane::agents
