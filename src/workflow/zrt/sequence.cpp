/*
 * Runs the steps of a ZRT body in order: neighbouring task lines go together to one child agent,
 * an agent step runs by itself, and a parallel block fans out over background threads.
 * run_sequence holds what grows along the way, namely the context text and the output scope that
 * later steps read, and the messages of the final result. A step that fails ends the sequence, so
 * what follows it does not start. Cancellation is looked at between steps.
 */
#include "agents/children/progress.hpp"
#include "agents/lifecycle.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "engine/agent_loop.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "workflow/zrt/grammar.hpp"
#include "workflow/zrt/run_state.hpp"

namespace qorvane::workflow::zrt::detail {
namespace {

using runtime::AgentPtr;

constexpr size_t group_summary_limit = 500;

Strings texts_of(const std::vector<const Step*>& lines) {
  Strings texts;
  for (const Step* line : lines) texts.push_back(line->text);
  return texts;
}

// The three states of `ok` pick the event: unset reports the lines as started, true as finished,
// false as failed with `error`. The lines of a group share one child, so they change state
// together; three lines whose child fails are reported as three failures with the same message.
void mark_lines(Run& run, const std::vector<const Step*>& lines, std::optional<bool> ok,
                const std::string& error = {}) {
  for (const Step* line : lines) {
    if (!ok) {
      step_started(run, *line);
    } else if (*ok) {
      step_finished(run, *line, true);
    } else {
      step_finished(run, *line, false, Json::object({{"error", error}}));
    }
  }
}

}  // namespace

// Hands a group of task lines to one new child agent and waits for it. The value the child
// returned, or else its last reply, becomes the message. A group yields no outputs, so later steps
// see its work through the context text alone.
StepResult run_task_group(const std::vector<const Step*>& lines, const Ctx& ctx, const std::string& context) {
  Run& run = *ctx.run;
  // The depth limit is tested when the parent is a registered agent; a parent id the registry does
  // not know goes on to the spawn.
  if (runtime::get_agent(ctx.parent_id) && !runtime::can_spawn(ctx.parent_id)) {
    return {false, "Cannot spawn task: max depth reached."};
  }
  const AgentPtr child = register_child(ctx, "");
  Strings embedded;
  // References are replaced when the group runs, so a line can read outputs of agents that
  // finished before it. The summary below is built from the raw lines and still shows
  // `#agent.field` as written.
  for (const std::string& text : texts_of(lines)) embedded.push_back(embed_task_variables(text, ctx.scopes()));
  const std::string input = format_todo_goal(embedded, context);
  const std::string summary = first_chars(join(texts_of(lines), " / "), group_summary_limit);
  emit(run, "agent_spawned", agent_event(child->id, ctx.parent_id, summary, "queued"));
  const RunPtr shared = ctx.run;
  const std::string parent = ctx.parent_id;
  // Captured by value because wait_on_child can come back without a result while this work is
  // still going on, and the locals of run_task_group are gone by then.
  const auto start = [shared, child, parent, input, summary](bool admitted) -> StepResult {
    if (!admitted) {
      emit(*shared, "agent_error", agent_event(child->id, parent, "Task cancelled while queued.", "aborted"));
      return {false, "Task cancelled while queued."};
    }
    emit(*shared, "agent_started", agent_event(child->id, parent, summary, "running"));
    try {
      // Ties this thread to the child while `bound` lives, so it has to stay in scope across the
      // agent loop.
      const ScopeExit bound = runtime::thread_agent(child->id);
      const engine::TurnResult turn = engine::run_agent_loop({.deps = shared->options.deps,
                                                              .input = input,
                                                              .session = shared->options.session,
                                                              .state = runtime::guarded(child->state),
                                                              .chat_history = runtime::guarded(child->chat_history),
                                                              .events_cb = shared->options.loop_events,
                                                              .depth = runtime::guarded(child->depth),
                                                              .agent_id = child->id,
                                                              .interrupt_event = child->abort_event,
                                                              .message_queue = child->message_queue});
      std::string reply = turn.state ? turn.state->text("lastReply") : "";
      // A value left under `_zrt_return` replaces the last reply. The child's own state is looked
      // at second, so its value wins if both states hold one.
      for (const runtime::StatePtr& state : {turn.state, runtime::guarded(child->state)}) {
        if (state && state->has("_zrt_return")) reply = state->take("_zrt_return").text();
      }
      // A turn that ended in a gateway error, a loop limit or an abort has not done its lines.
      if (!turn.success()) {
        const std::string error = engine::describe_exit_reason(turn);
        agents::mark_finished(child, reply, error);
        emit(*shared, "agent_error", agent_event(child->id, parent, error, "error"));
        return {false, error};
      }
      agents::mark_finished(child, reply, "");
      emit(*shared, "agent_done", agent_event(child->id, parent, or_default(reply, "Task completed"), "done"));
      return {true, or_default(reply, "(done)")};
    } catch (const std::exception& error) {
      agents::mark_finished(child, "", error.what());
      emit(*shared, "agent_error", agent_event(child->id, parent, error.what(), "error"));
      return {false, error.what()};
    }
  };
  const auto result = wait_on_child(ctx, child, "zrt-task-" + child->id, start, true);
  // No result means the wait gave up on a silent child. The message quotes the first line, so
  // `lines` must not be empty.
  if (result) return *result;
  return {false, fmt::format("Task stopped: {}; cancellation requested: {}.{}", silence_text(),
                             first_chars(lines[0]->text, 80), stop_silent_child(child))};
}

// Task lines are not run when met but collected in `pending` until an agent, a parallel block or
// the end of the list forces them out. For task, task, agent, task this gives three units: one
// child for the first two lines, the agent, and one child for the last line.
StepResult run_sequence(const Steps& steps, const Ctx& ctx) {
  Run& run = *ctx.run;
  Ctx scoped = ctx;
  std::string context = ctx.inherited_context;
  Strings messages;
  Json outputs = Json::object();
  Json agent_outputs = Json::object();
  std::vector<const Step*> pending;

  // Empties `pending` before the child starts, so the next group begins from nothing. A value
  // comes back on failure only; on success the group's message has joined the context that the
  // next step reads.
  const auto run_pending = [&]() -> std::optional<StepResult> {
    if (pending.empty()) return std::nullopt;
    const std::vector<const Step*> lines = std::exchange(pending, {});
    mark_lines(run, lines, std::nullopt);
    StepResult group = run_task_group(lines, scoped, context);
    messages.push_back(group.msg);
    if (!group.ok) {
      mark_lines(run, lines, false, group.msg);
      return StepResult{false, group.msg};
    }
    mark_lines(run, lines, true);
    context = append_context(context, todo_group_label(lines.size()), group.msg);
    return std::nullopt;
  };

  for (const Step& step : steps) {
    if (scoped.aborted()) return {false, "ZRT run cancelled."};
    if (step.kind == StepKind::task) {
      pending.push_back(&step);
      continue;
    }
    if (auto failed = run_pending()) return *failed;
    // Looked at again because a cancellation may have arrived while the group ran, and the agent
    // or block would otherwise still start.
    if (scoped.aborted()) return {false, "ZRT run cancelled."};
    Json names = Json::array();
    for (const Step& member : step.body) {
      if (member.kind == StepKind::agent) names.push_back(member.name);
    }
    step_started(
        run, step,
        step.kind == StepKind::agent ? Json::object({{"agent", step.name}}) : Json::object({{"agents", names}}));
    StepResult result = step.kind == StepKind::agent ? run_agent_step(step, scoped, context, false)
                                                     : run_parallel(step, scoped, context);
    messages.push_back(result.msg);
    if (!result.ok) {
      step_finished(run, step, false, Json::object({{"error", result.msg}}));
      checkpoint(run, "step_failed", Json::object({{"step", step_label(step)}, {"msg", result.msg}}));
      return result;
    }
    // Outputs are kept twice: `outputs` merges them into one object, while the scope and
    // `agent_outputs` file them under the agent's name, which is how later steps find
    // `#name.field`.
    outputs.merge(result.outputs);
    if (step.kind == StepKind::agent) {
      scoped.output_scope.set(step.name, result.outputs);
      agent_outputs.set(step.name, result.outputs);
    } else {
      for (const auto& [name, member_outputs] : result.agent_outputs.members()) {
        scoped.output_scope.set(name, member_outputs);
        agent_outputs.set(name, member_outputs);
      }
    }
    context = append_context(context, step_label(step), result.msg);
    step_finished(run, step, true, Json::object({{"outputs", result.outputs}}));
    checkpoint(run, "step_finished", Json::object({{"step", step_label(step)}, {"outputs", result.outputs}}));
  }
  if (auto failed = run_pending()) return *failed;
  Strings present;
  for (const std::string& message : messages) {
    if (!message.empty()) present.push_back(message);
  }
  return {true, present.empty() ? "ZRT sequence completed." : join(present, "\n\n"), outputs, agent_outputs};
}

// Starts a background thread for each agent of the block, then collects results in source order,
// whatever order they finish in. One failure fails the block, yet the others are still awaited:
// with three members and one failure the message reports 2/3 succeeded and holds all three texts.
StepResult run_parallel(const Step& block, const Ctx& ctx, const std::string& context) {
  std::vector<const Step*> members;
  for (const Step& member : block.body) {
    if (member.kind == StepKind::agent) members.push_back(&member);
  }
  if (members.empty()) return {true, "ZRT: empty parallel block skipped."};
  if (members.size() > max_parallel_members) return {false, "ZRT: max 6 agents per // block."};

  struct Member {
    std::mutex mutex;
    std::optional<StepResult> result;
    Event done;
  };
  std::vector<std::shared_ptr<Member>> slots;
  std::optional<ScopeExit> owner;
  if (runtime::get_agent(ctx.parent_id)) owner.emplace(agents::blocked_on_others(ctx.parent_id));
  for (size_t index = 0; index < members.size(); ++index) {
    // Owned by the thread and the collecting loop together, so the slot stays alive for a member
    // that finishes after this function has returned.
    const auto slot = std::make_shared<Member>();
    slots.push_back(slot);
    // The thread may outlive the block's wait, so it holds copies of all it reads.
    const auto step = std::make_shared<const Step>(*members[index]);
    run_in_background(fmt::format("zrt-par-{}-{}", index, step->name), [slot, step, ctx, context] {
      Run& run = *ctx.run;
      step_started(run, *step, Json::object({{"agent", step->name}}));
      StepResult result = run_agent_step(*step, ctx, context, true);
      if (result.ok) {
        step_finished(run, *step, true, Json::object({{"outputs", result.outputs}}));
      } else {
        step_finished(run, *step, false, Json::object({{"error", result.msg}}));
      }
      const std::lock_guard lock(slot->mutex);
      slot->result = std::move(result);
      slot->done.set();
    });
  }
  size_t succeeded = 0;
  Strings messages;
  StepResult block_result{true, "", Json::object(), Json::object()};
  for (size_t index = 0; index < members.size(); ++index) {
    const auto& slot = slots[index];
    // The bound starts afresh for each slot while the members run side by side, so the third may
    // have had up to three bounds before it is given up.
    if (!slot->done.wait_for(member_wait_limit)) {
      // Past its bound a member is stopped, not left working; only the run's own child of that name.
      const AgentPtr member = runtime::get_agent(members[index]->name);
      if (member && runtime::guarded(member->parent_id) == ctx.parent_id &&
          member->role == runtime::AgentRole::subagent) {
        runtime::abort_agent(member->id);
      }
    }
    std::optional<StepResult> result;
    {
      // Needed even after a timeout, since the thread may be writing just then. A result that
      // slipped in after the bound is still used; otherwise the member fails with "(timeout)".
      const std::lock_guard lock(slot->mutex);
      result = slot->result;
    }
    if (!result) result = StepResult{false, "(timeout)"};
    if (result->ok) ++succeeded;
    block_result.ok = block_result.ok && result->ok;
    messages.push_back(result->msg);
    block_result.outputs.merge(result->outputs);
    block_result.agent_outputs.set(members[index]->name, result->outputs);
  }
  block_result.msg =
      fmt::format("ZRT parallel block: {}/{} succeeded\n\n{}", succeeded, members.size(), join(messages, "\n\n"));
  return block_result;
}

}  // namespace qorvane::workflow::zrt::detail
