/*
 * Registers a child agent, starts it in the background and waits for its answer. register_child
 * checks the name, makes the registration and passes down overrides and the parent's session and
 * write limits. wait_on_child then polls a Slot that the start thread fills, and ends with a
 * result, or with no value when the child makes no progress for too long. For that last case
 * stop_silent_child rescues what was written and aborts the child.
 */
#include "agents/children/progress.hpp"
#include "agents/lifecycle.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/session_id.hpp"
#include "runtime/terminals.hpp"
#include "tools/files/write_scope.hpp"
#include "workflow/zrt/mailbox.hpp"
#include "workflow/zrt/run_state.hpp"

namespace qorvane::workflow::zrt::detail {
namespace {

using runtime::AgentPtr;

/// The start function's answer, handed from the thread that runs it.
struct Slot {
  std::mutex mutex;
  std::optional<StepResult> result;
  Event done;
};

void settle(runtime::AgentState& state, const Ctx& ctx, runtime::AgentState* parent) {
  const Run& run = *ctx.run;
  if (ctx.prompt_override) state.set("_prompt_override", *ctx.prompt_override);
  // An empty list would mean no limit.
  if (!run.child_tools.empty()) state.set("_tool_allowlist", run.child_tools);
  if (ctx.model_override) state.set("_model_override", *ctx.model_override);
  if (ctx.effort_override) state.set("_effort_override", *ctx.effort_override);
  if (!parent) return;
  state.set("_session_id", runtime::ensure_session_id(*parent));
  tools::inherit_write_boundaries(state, *parent);
  // Comes after inherit_write_boundaries and fills the directory only when nothing has set it yet.
  if (!state.flag("_task_cwd")) state.set("_task_cwd", runtime::task_directory(*parent));
}

}  // namespace

AgentPtr register_child(const Ctx& ctx, const std::string& name) {
  // Held to the end, so no other thread can take the name between the check and the registration.
  const auto lock = runtime::lock_registry();
  const AgentPtr parent = runtime::get_agent(ctx.parent_id);
  if (!name.empty()) {
    if (const AgentPtr existing = runtime::get_agent(name)) {
      // Only a finished workflow child gives its name back; an employee or the primary agent never does.
      if (runtime::is_finished(existing->status) && existing->role == runtime::AgentRole::subagent) {
        runtime::unregister_agent(name);
      } else {
        return nullptr;
      }
    }
  }
  const AgentPtr child = runtime::register_agent({.name = name,
                                                  .depth = parent ? parent->depth + 1 : 0,
                                                  .parent_id = parent ? parent->id : "",
                                                  .role = runtime::AgentRole::subagent,
                                                  .replace_existing = false});
  // A reused name could otherwise bring the new child mail left for the earlier one.
  clear_mailbox(child->id);
  settle(*child->state, ctx, parent ? parent->state.get() : nullptr);
  if (parent) {
    child->home_terminal = child->parent_terminal =
        or_default(runtime::agent_scope_terminal(parent), runtime::root_terminal);
  }
  return child;
}

std::optional<StepResult> wait_on_child(const Ctx& ctx, const AgentPtr& child, std::string thread_name,
                                        std::function<StepResult(bool admitted)> start, bool owner_waits) {
  // Shared with the start thread, which may still write its answer after this function has
  // returned.
  const auto slot = std::make_shared<Slot>();
  std::optional<ScopeExit> owner;
  if (owner_waits && runtime::get_agent(ctx.parent_id)) owner.emplace(agents::blocked_on_others(ctx.parent_id));
  const Outcome started = agents::schedule_in_background(child, std::move(thread_name), [slot, start](bool admitted) {
    StepResult result;
    try {
      result = start(admitted);
    } catch (const std::exception& error) {
      // An exception becomes a failed result, so done is set in either case and the waiter wakes.
      result = {false, error.what()};
    }
    const std::lock_guard lock(slot->mutex);
    slot->result = std::move(result);
    slot->done.set();
  });
  if (!started) return StepResult{false, "Could not start child thread: " + started.message};
  agents::StallClock silence(child);
  bool stopped = false;
  const Event abort = ctx.run->options.abort_event.value_or(Event());
  while (true) {
    // Once the abort has been passed on, its event stays set and would end each wait at once, so
    // only done is watched. The silence limit still ends the wait for a child that ignores the
    // abort.
    const Event wake = stopped ? slot->done : Event::any_of({slot->done, abort});
    // The wake may come from the abort alone, so done is checked again; an answer already there
    // wins over an abort.
    if (wake.wait_for(child_poll) && slot->done.is_set()) break;
    if (!stopped && abort.is_set()) {
      runtime::abort_agent(child->id);  // the run was cancelled: its running children stop too
      stopped = true;
      continue;
    }
    if (silence.has_run_out()) return std::nullopt;
  }
  const std::lock_guard lock(slot->mutex);
  return slot->result;
}

std::string stop_silent_child(const AgentPtr& child) {
  const std::string partial = first_chars(agents::rescue_partial_reply(child->id), 800);
  runtime::abort_agent(child->id);
  return partial.empty() ? "" : " Partial result before cutoff: " + partial;
}

std::string silence_text() {
  return fmt::format("no progress for {}s", static_cast<int>(agents::agent_stall_limit.count()));
}

}  // namespace qorvane::workflow::zrt::detail
