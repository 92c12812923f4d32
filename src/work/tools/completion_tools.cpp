/*
 * Decides whether an agent may end its task, and serves the tools for workflow phases and durable
 * rules. task_complete asks its gates in a fixed order and returns the first refusal. The gates
 * for open branches and for tests warn once and then give way, remembering this in the agent's
 * state, while the others refuse until their cause is gone. rule_mark_satisfied writes rule ids
 * into the same state, where check_hooks reads them.
 */
#include "base/data.hpp"
#include "base/lists.hpp"
#include "runtime/agents.hpp"
#include "runtime/durable_rules.hpp"
#include "runtime/stand_in.hpp"
#include "work/phases.hpp"
#include "work/seams.hpp"
#include "work/tasks.hpp"
#include "work/tools/families.hpp"
#include "work/tools/test_gate.hpp"

namespace qorvane::work {
namespace {

namespace flag = runtime::result_flag;
namespace rules = runtime::durable_rules;

/// A gate's refusal; no value lets the completion go on.
using Refusal = std::optional<ToolResult>;

constexpr std::string_view satisfied_key = "_satisfied_rule_ids";
constexpr size_t branch_summary_lines = 12;
constexpr size_t named_open_tasks = 6;

// Used by the gates for branches, contracts and tests; those for tasks, phases and hooks return a
// plain error instead.
ToolResult advisory(std::string text) { return tool_error(std::move(text), {{flag::advisory, true}}); }

/// True the first time that it is asked for this key of the agent's state.
bool first_time(runtime::AgentState& state, std::string_view key) {
  // Sets the flag in the same update that reads it, so asking uses up the first time. Ask only
  // when a warning will follow.
  return state.update([&](Json& record) { return !std::exchange(record.slot(key), true).truthy(); });
}

void submit_outputs(const Json& outputs, const ToolCtx& ctx) {
  // Kept in the agent's state and, when get_agent finds the agent, on the agent itself as well.
  ctx.state->set("_submitted_outputs", outputs);
  if (const runtime::AgentPtr agent = runtime::get_agent(ctx.agent_id)) runtime::set_guarded(agent->submitted, outputs);
}

Refusal check_delegations(const ToolCtx& ctx) {
  const std::string owner = runtime::tree_agent_id(ctx.agent_id, *ctx.state);
  if (owner.empty() || !seams().open_branches) return std::nullopt;
  Strings lines;
  // If the listing fails, `lines` stays empty and the completion goes on.
  best_effort("list the open branches", [&] { lines = split_lines(seams().open_branches(owner)); });
  if (lines.empty()) return std::nullopt;
  // The first call with open branches only warns, quoting up to 12 lines. If some are still open
  // on a later call, they are drained and this gate passes, even when draining fails.
  if (first_time(*ctx.state, "_branch_completion_warned")) {
    keep_first(lines, branch_summary_lines);
    return advisory(fill(data_prompt("prompts/work/open_delegations.md"), {{"summary", join(lines, "\n")}}));
  }
  best_effort("drain the open branches",
              [&] { seams().drain_branches(owner, "owner completed its task without collecting this branch"); });
  return std::nullopt;
}

Refusal check_contract(const Json& outputs, const ToolCtx& ctx) {
  const Json contract = ctx.state->get("_contract");
  // Unlike the one-time warnings, this repeats on each call until outputs is an object.
  if (!contract.truthy() || outputs.is_object()) return std::nullopt;
  Strings names;
  for (const Json& output : contract["outputs"].items()) names.push_back(output["name"].text());
  const auto& render = seams().render_contract;
  return advisory(fmt::format(
      "this task was spawned under a contract: call task_complete again with outputs={{...}} carrying {}. {}",
      join(names, ", "), render ? render(contract) : contract.dump()));
}

/// The tasks of the calling agent and of the agents below it.
Steps tree_tasks(const ToolCtx& ctx) {
  if (ctx.session_id.empty()) return {};
  // The scope names no owner, so this lists all agents' tasks, closed ones included, which the
  // walk below needs to find the agents.
  Steps tasks = list_tasks({.cwd = ctx.project(), .session_id = ctx.session_id});
  Strings owners{ctx.agent_id};
  // Agents are found through their tasks: if B's task names A as parent agent and C's names B,
  // starting from A gives A, B, C. The list grows during the walk, hence the index, and has_item
  // keeps two agents that name each other from looping.
  for (size_t i = 0; i < owners.size(); ++i)
    for (const Step& task : tasks)
      if (task.parent_agent_id == owners[i] && !has_item(owners, task.owner_agent_id))
        owners.push_back(task.owner_agent_id);
  std::erase_if(tasks, [&](const Step& task) { return !has_item(owners, task.owner_agent_id); });
  return tasks;
}

Refusal check_open_tasks(const Steps& tasks) {
  Strings ids;
  Strings entries;
  for (const Step& task : tasks) {
    if (!task.is_open()) continue;
    ids.push_back(task.id);
    // The message names six tasks at most, while open_task_ids carries all: eight open tasks give
    // six entries and eight ids.
    if (entries.size() < named_open_tasks) entries.push_back(fmt::format("[{}] {}", task.id, task.subject));
  }
  if (ids.empty()) return std::nullopt;
  return tool_error(
      fmt::format("Task completion blocked: current agent tree still has open TASK items: {}. Update them "
                  "before task_complete.",
                  join(entries, ", ")),
      {{"open_task_ids", ids}});
}

Refusal check_workflow() {
  const phases::Phase* phase = phases::current_phase();
  if (!phase) return std::nullopt;
  return tool_error(
      fmt::format("Task completion blocked: workflow phase '{}' is still active. Complete the phase with "
                  "workflow_phase_complete, or "
                  "obtain the required user approval for a gated phase.",
                  phase->name));
}

Refusal check_hooks(const ToolCtx& ctx) {
  // Agents below the top one pass; the hooks are asked of depth 0 alone.
  if (ctx.depth > 0) return std::nullopt;
  Strings ids;
  std::string text = "Completion blocked: required durable completion hook(s) have not been satisfied for this task:\n";
  for (const Json& hook :
       rules::unsatisfied_completion_hooks(ctx.state->get(satisfied_key).strings(), ctx.directory())) {
    ids.push_back(hook["id"].text());
    text += fmt::format("- [{}] {}\n", ids.back(), hook["text"].text());
  }
  if (ids.empty()) return std::nullopt;
  return tool_error(text + "Complete each obligation, then call rule_mark_satisfied for its id before task_complete.",
                    {{"pending_rule_ids", ids}});
}

Refusal check_tests(runtime::AgentState& state) {
  const auto reminder = state.read([](const Json& record) { return test_reminder(record["terminalHistory"].items()); });
  // The reminder is tested first, so a call with nothing to remind of does not use up the warning.
  // Once it has been given, the gate passes.
  if (!reminder || !first_time(state, "_test_warning_issued")) return std::nullopt;
  return advisory(*reminder).set(flag::test_warning, true);
}

ToolResult task_complete(const Json& args, ToolCtx& ctx) {
  const Json& outputs = args["outputs"];
  // Stored before the gates run, so the outputs are kept when a gate refuses; a later call with an
  // object replaces them.
  if (outputs.is_object()) submit_outputs(outputs, ctx);
  if (auto refusal = check_delegations(ctx)) return *refusal;
  if (auto refusal = check_contract(outputs, ctx)) return *refusal;
  const Steps tasks = tree_tasks(ctx);
  if (auto refusal = check_open_tasks(tasks)) return *refusal;
  if (auto refusal = check_workflow()) return *refusal;
  if (auto refusal = check_hooks(ctx)) return *refusal;
  // An agent tree without tasks is not reminded of tests; closed and deleted tasks still count as
  // tasks here.
  if (auto refusal = tasks.empty() ? Refusal() : check_tests(*ctx.state)) return *refusal;

  const std::string summary = text_arg(args, "summary");
  // An empty summary is replaced only in the text; the summary field stays empty.
  return tool_ok(or_default(summary, "Task marked complete."), {{flag::task_complete, true}, {"summary", summary}});
}

ToolResult phase_complete(const Json& args, ToolCtx&) {
  const phases::Phase* phase = phases::current_phase();
  // Refused before advance_phase is reached, so the model cannot approve such a phase through this
  // tool.
  if (phase && phase->needs_confirmation)
    return tool_error("this workflow phase requires explicit user confirmation; use the workflow approval UI");
  const std::string summary = text_arg(args, "summary");
  const char* transition = phases::advance_phase(summary).completed() ? "completed" : "advanced";
  return tool_ok(fmt::format("Workflow phase transition: {}.", transition),
                 {{flag::workflow_phase_complete, true}, {"transition", transition}, {"summary", summary}});
}

ToolResult rule_save(const Json& args, ToolCtx& ctx) {
  // A default NewRule supplies the values for arguments that are left out.
  const rules::NewRule usual;
  return tool_ok(rules::save_rule({.text = args["text"].text(),
                                   .scope = text_arg(args, "scope", usual.scope),
                                   .kind = text_arg(args, "kind", usual.kind),
                                   .trigger = text_arg(args, "trigger", usual.trigger)},
                                  ctx.directory()));
}

ToolResult rule_list(const Json& args, ToolCtx& ctx) {
  return counted(rules::list_rules(ctx.directory(), flag_arg(args, "active_only", true)));
}

ToolResult rule_cancel(const Json& args, ToolCtx& ctx) {
  const std::optional<Json> rule = rules::cancel_rule(text_arg(args, "id"), rules::by_user, ctx.directory());
  return rule ? tool_ok(*rule) : tool_error("durable rule not found");
}

ToolResult rule_mark_satisfied(const Json& args, ToolCtx& ctx) {
  const Json id = text_arg(args, "id");
  // Only active rules can be marked, so a mistyped id gives an error instead of being stored
  // without effect.
  if (std::ranges::none_of(rules::list_rules(ctx.directory(), true),
                           [&](const Json& rule) { return rule["id"] == id; }))
    return tool_error("active durable rule not found");
  ctx.state->update([&](Json& record) {
    // Marking the same rule again leaves a single entry.
    if (!has_item(record[satisfied_key].items(), id)) record.slot(satisfied_key).push_back(id);
  });
  return tool_ok(fmt::format("Marked durable rule {} satisfied for this task.", id.str()));
}

}  // namespace

void bind_completion_tools() {
  runtime::bind_tools("completion", {{"task.complete", task_complete},
                                     {"workflow.phase_complete", reporting_errors(phase_complete)},
                                     {"rule.save", reporting_errors(rule_save)},
                                     {"rule.list", rule_list},
                                     {"rule.cancel", rule_cancel},
                                     {"rule.mark_satisfied", rule_mark_satisfied}});
}

}  // namespace qorvane::work
