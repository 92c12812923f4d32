/*
 * Implements the tools by which an agent hands work to child agents. agent_spawn only chooses
 * among a single child, a batch and the waiting parallel mode; its first two ways return at once.
 * spawn and spawn_chain block instead, both through await_child, which reduces a wait to one of
 * four ends that each caller then words for itself. A child that fails is reported with its text
 * and `ok` set to false, while requests that cannot be carried out become tool errors. Children
 * are spawned under the calling agent, so a call without one is refused.
 */
#include "agents/branches/branch.hpp"
#include "agents/children/report.hpp"
#include "agents/employees/store.hpp"
#include "agents/tools/common.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "tui/symbols.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentStatus;
using runtime::max_concurrent_agents;

/// Answers a contract that cannot be verified with its reason.
runtime::ToolHandler checking_contract(runtime::ToolHandler handler) {
  // The handler is moved into the closure, which keeps it alive for as long as the tool stays
  // bound. Only ContractError is caught; other exceptions pass on to the caller.
  return [handler = std::move(handler)](const Json& args, ToolCtx& ctx) {
    try {
      return handler(args, ctx);
    } catch (const ContractError& error) {
      return tool_error(fmt::format("contract is not checkable: {}", error.what()));
    }
  };
}

/// A failure that is told in `result`, as it has more to say than an error.
ToolResult failed(std::string text, runtime::ToolFields fields = {}) {
  return tool_ok(std::move(text), fields).set("ok", false);
}

// Starts all records and returns without waiting. Unlike spawn_parallel it accepts a batch that
// starts only in part: the text counts the ids that came back, and only an empty list is an error.
ToolResult spawn_batch(const Json& records, const Spawner& spawner) {
  if (const Outcome valid = check_names(records); !valid) return tool_error(valid.message);
  std::vector<ChildSpec> specs;
  Strings labels;
  for (const Json& record : records.items()) {
    specs.push_back(batch_child(record, record["task"].str_or(record["goal"].str()), record["hint"].text()));
    // Uses the role if the record has one, else the first 30 characters of the task. A record that
    // gives only a `goal` shows as "?".
    labels.push_back(record.has("role") ? record["role"].text() : first_chars(record["task"].str_or("?"), 30));
  }
  const Strings ids = spawn_subagents_parallel(spawner, std::move(specs)).child_ids;
  if (ids.empty()) return tool_error(fmt::format("parallel spawn failed (parent '{}' not found)", spawner.parent_id));

  std::string text = fmt::format("Spawned {} agents in parallel: [{}]. IDs: {}. Check inbox for results.", ids.size(),
                                 join(labels, ", "), join(ids, ", "));
  Json::Array statuses;
  // Asks for the status of every child, but the result carries the list only when at least one of
  // them is queued.
  for (const std::string& id : ids) statuses.push_back(runtime::scheduler_status(id));
  const auto queued = std::ranges::count_if(statuses, [](const Json& status) { return status["status"] == "queued"; });
  if (queued == 0) return tool_ok(text, {{"child_ids", ids}});
  text += fmt::format(
      " NOTE: concurrency cap ({}) reached — {} of them are QUEUED and start when a slot frees; they are not stalled, "
      "just waiting for a slot.",
      max_concurrent_agents, queued);
  return tool_ok(text, {{"child_ids", ids}, {"scheduler", statuses}});
}

// Starts one child and returns without waiting for it. The id may differ from the requested name,
// so the answer uses what spawn_subagent returned.
ToolResult spawn_one(const Json& args, const Spawner& spawner) {
  const ChildSpec spec{.task = text_arg(args, "task"),
                       .name = text_arg(args, "name"),
                       .role = text_arg(args, "role"),
                       .contract = normalize(args["contract"])};
  if (const Outcome valid = check_agent_id(spec.name); !valid) return tool_error(valid.message);
  const std::string id = spawn_subagent(spawner, spec);
  if (id.empty()) return tool_error(fmt::format("spawn failed (parent '{}' not found)", spawner.parent_id));

  std::string text = fmt::format("Spawned child agent '{}'", id);
  if (!spec.role.empty()) text += fmt::format(" (role: {})", spec.role);
  if (spec.contract) text += " under a contract for " + join(spec.contract->output_names(), ", ");
  text += " for task: " + first_chars(spec.task, 120);
  const Json status = runtime::scheduler_status(id);
  // A queued child has been spawned but is not running yet. The longer text below says so, lest
  // the waiting be read as an error or a stall.
  if (status["status"] != "queued") return tool_ok(text, {{"child_id", id}});
  const std::string position = status["queue_position"].text();
  text +=
      fmt::format(" — QUEUED{}: concurrency cap ({}) is full; it starts when a slot frees. Not an error, not stalled.",
                  position.empty() ? "" : " at queue position " + position, max_concurrent_agents);
  return tool_ok(text, {{"child_id", id}, {"scheduler", status}});
}

// A non-empty `tasks` takes precedence, and `task` is then ignored. `wait` matters only together
// with `tasks`.
ToolResult agent_spawn(const Json& args, ToolCtx& ctx) {
  const bool parallel = !args["tasks"].items().empty();
  if (!parallel && text_arg(args, "task").empty()) return tool_error("missing 'task' (or 'tasks' for parallel mode)");
  const Spawner spawner = spawner_of(ctx);
  if (!spawner.deps) return tool_error("spawn not available in this context");
  if (spawner.parent_id.empty()) return tool_error("no agent_id in context");
  if (!parallel) return spawn_one(args, spawner);
  // spawn_parallel gets the whole arguments because it reads `wait` again itself, and its limit on
  // the number of tasks applies on that way only.
  return runtime::flag_arg(args, "wait") ? spawn_parallel(args, ctx) : spawn_batch(args["tasks"], spawner);
}

/// What came of waiting for one child.
struct Awaited {
  // `done` and `failed` mean that the child has ended. `stalled` covers every other case in which
  // the wait came back without an agent and without an interrupt.
  enum class End { done, failed, stalled, interrupted };
  End end;
  std::string text;  ///< its result, its error, or what it had said when it was given up
};

// Waits for one child but never stops it. After `stalled` or `interrupted` it may still be
// running, so the caller has to end it: spawn closes its branch, and spawn_chain aborts the child.
Awaited await_child(const std::string& id, const Spawner& spawner, const Event& interrupt) {
  const ScopeExit waiting = blocked_on_others(spawner.parent_id);
  const auto child = wait_for_agent(id, {.cancel = interrupt});
  if (!child) return {interrupt.is_set() ? Awaited::End::interrupted : Awaited::End::stalled, rescue_partial_reply(id)};
  // The text is copied into the result while the lock is held, so the caller can use it after the
  // child has changed or gone.
  const auto lock = runtime::lock_registry();
  if (child->status != AgentStatus::done)
    return {Awaited::End::failed, or_default(child->error, to_string(child->status))};
  // Falls back from the result to the last reply and then to a fixed word, so a finished child
  // does not hand on an empty text.
  return {Awaited::End::done, or_default(child->result, or_default(child->last_reply, "(done)"))};
}

// Spawns one child and blocks until it ends, stalls or is interrupted. A failed child gives a
// result with its diagnosis, the other two a tool error that carries the partial text if there is
// any.
ToolResult spawn(const Json& args, ToolCtx& ctx) {
  const std::string goal = text_arg(args, "goal");
  if (goal.empty()) return runtime::missing_argument("goal");
  const Spawner spawner = spawner_of(ctx);
  if (spawner.parent_id.empty()) return tool_error(no_current_agent);
  const std::string id = spawn_subagent(
      spawner, {.task = goal, .spawn_context = text_arg(args, "context"), .contract = normalize(args["contract"])});
  if (id.empty()) return tool_error("Cannot spawn child agent.");

  // Opened only after the spawn, because the branch needs the id of its member.
  const BranchPtr branch = open_branch(spawner.parent_id, BranchKind::single, {{id, goal}});
  const auto [end, text] = await_child(id, spawner, ctx.interrupt_event);
  // Runs after the child's text has been copied and before all the returns below, so none of them
  // leaves the branch open.
  branch->close("single spawn returned");  // which stops a child that still runs
  if (end == Awaited::End::done) return tool_ok(fmt::format("[{}] {}", id, text), {{"child_id", id}});
  if (end == Awaited::End::failed) {
    return failed(fmt::format("[{}] {}\n{}", id, text, parent_decision_note),
                  {{"child_id", id}, {"child", child_diagnostic(runtime::get_agent(id))}});
  }
  const bool interrupted = end == Awaited::End::interrupted;
  const std::string cause =
      interrupted ? "interrupted" : fmt::format("stopped: no progress for {:.0f}s on", agent_stall_limit.count());
  ToolResult result = tool_error(fmt::format("spawn {}: {}", cause, first_chars(goal, 80)));
  if (!text.empty())
    result.set("result", interrupted ? text : fmt::format("[{}] partial before cutoff:\n{}", id, text));
  return result;
}

// Tells a child its place in the chain. Step 1 of 3 is asked for a handoff and has none to read;
// step 3 gets the text of step 2 and is asked for the final deliverable.
std::string step_context(size_t number, size_t count, const std::string& handoff, const std::string& hint) {
  const char* duty = number == count ? "Return the final deliverable."
                                     : "Return a concise handoff with findings, files touched, and open issues.";
  return join_present(
      {fmt::format("[PIPELINE STEP {}/{}] {}", number, count, duty),
       handoff.empty() ? "" : "[HANDOFF FROM PREVIOUS STEP]\n" + handoff, hint.empty() ? "" : "[STEP HINT] " + hint},
      "\n\n");
}

// Must not be called for a step that is done, as whatever is neither interrupted nor failed is
// described as a stall.
std::string why_chain_broke(const Awaited& step, size_t number) {
  if (step.end == Awaited::End::interrupted) return fmt::format("interrupted at step {}", number);
  if (step.end == Awaited::End::failed) return fmt::format("failed at step {}: {}", number, step.text);
  return fmt::format("stopped at step {}: no progress for {:.0f}s{}", number, agent_stall_limit.count(),
                     step.text.empty() ? "" : "\nPartial result from that step before cutoff:\n" + step.text);
}

// Runs the steps strictly one after another, each with a fresh child that is given the text of the
// one before. The first step that does not finish ends the chain, and later steps are not spawned.
ToolResult spawn_chain(const Json& args, ToolCtx& ctx) {
  const Json::Array& steps = args["steps"].items();
  if (steps.size() < 2) return tool_error("spawn_chain requires at least 2 steps");
  if (steps.size() > 6) return tool_error("spawn_chain: maximum 6 steps");
  const Spawner spawner = spawner_of(ctx);
  if (spawner.parent_id.empty()) return tool_error(no_current_agent);
  if (const Outcome valid = check_names(args["steps"]); !valid) return tool_error(valid.message);

  // A label for the texts only, made from the clock in milliseconds; nothing is looked up by it.
  const std::string chain = fmt::format("Chain chain-{}", static_cast<int64_t>(unix_time() * 1000));
  Strings ids;
  Strings lines;
  std::string handoff;
  for (const Json& step : steps) {
    // Each completed pass adds exactly one id, so this is the one-based number of the step.
    const size_t number = ids.size() + 1;
    const std::string goal = text_arg(step, "goal");
    if (goal.empty()) return tool_error(fmt::format("chain step {} requires a goal", number));
    const std::string id =
        spawn_subagent(spawner, {.task = goal,
                                 .name = text_arg(step, "name"),
                                 .role = text_arg(step, "role"),
                                 .spawn_context = step_context(number, steps.size(), handoff, text_arg(step, "hint"))});
    if (id.empty()) return failed(fmt::format("{} could not spawn step {}", chain, number));
    // Stored before the wait, so the ids returned for a broken chain include the step that broke
    // it.
    ids.push_back(id);
    const Awaited awaited = await_child(id, spawner, ctx.interrupt_event);
    if (awaited.end != Awaited::End::done) {
      // A failed child has already ended. One that stalled or was interrupted may still be running
      // and would otherwise work on after the chain is over.
      if (awaited.end != Awaited::End::failed) runtime::abort_agent(id);
      return failed(fmt::format("{} {}", chain, why_chain_broke(awaited, number)), {{"child_ids", ids}});
    }
    // Replaced, not added to: step 3 sees what step 2 returned, and the text of step 1 only as far
    // as step 2 repeated it. After the loop this is the output of the final step.
    handoff = awaited.text;
    lines.push_back(fmt::format("  {} Step {}: {}", tui::symbols::OK, number, first_chars(goal, 80)));
  }
  return tool_ok(fmt::format("═══ {} completed ({} steps) ═══\n{}\n\n─── Final step output ───\n{}", chain,
                             steps.size(), join(lines, "\n"), handoff),
                 {{"child_ids", ids}});
}

}  // namespace

void register_spawn_tools() {
  runtime::bind_tools("delegation", {{"agent.spawn", checking_contract(agent_spawn)},
                                     {"spawn", checking_contract(spawn)},
                                     {"spawn_parallel", spawn_parallel},
                                     {"spawn_chain", spawn_chain}});
}

}  // namespace qorvane::agents
