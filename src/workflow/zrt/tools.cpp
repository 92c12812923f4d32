/*
 * Gives the model its ZRT tools: one that compiles or runs a workflow file, and three with which
 * agents mail each other and hand back their result. A run gets the caller's stop signal, so
 * interrupting the turn or aborting the calling agent reaches the workflow as well. Mail goes
 * through the mailbox functions, whereas agent_return writes to agent state, where the code that
 * started the agent picks the value up when the turn is over. Problems the tools detect themselves
 * come back as tool errors that the model can read and act on.
 */
#include "workflow/zrt/tools.hpp"

#include "agents/children/progress.hpp"
#include "agents/tools/common.hpp"
#include "engine/tool_scope.hpp"
#include "foundation/project.hpp"
#include "runtime/agents.hpp"
#include "runtime/approval_waits.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/ui_hub.hpp"
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/zrt/mailbox.hpp"
#include "workflow/zrt/runner.hpp"

namespace qorvane::workflow::zrt {
namespace {

using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

// The first caps the timeout a caller may ask for, the second a single wait on the mailbox.
constexpr Seconds longest_receive = 300s;
constexpr Seconds receive_slice = 30s;

/// The turn's interrupt, and the calling agent's abort.
Event stop_signal(const ToolCtx& ctx) {
  std::vector<Event> signals{ctx.interrupt_event};
  if (const auto agent = runtime::get_agent(ctx.agent_id)) signals.push_back(agent->abort_event);
  return Event::any_of(signals);
}

// Any action other than "compile" runs the file, and a missing one counts as "run". Diagnostics
// are returned both as text in the message and as data, and the message sits under "result" or
// "error" depending on success.
ToolResult zrt(const Json& args, ToolCtx& ctx) {
  const std::string action = to_lower(or_default(text_arg(args, "action"), "run"));
  std::string path = text_arg(args, "path");
  std::error_code ignored;
  if (path.empty()) return runtime::missing_argument("path");
  // A caller that works elsewhere, as a child in its worktree does, names files from there.
  if (Path(path).is_relative() && !fs::equivalent(ctx.directory(), foundation::live_cwd(), ignored)) {
    path = (ctx.directory() / path).native();
  }
  WorkflowRunResult result;
  if (action == "compile") {
    // A run would spawn under the same parent, so compile judges its depth from there.
    const runtime::AgentPtr parent = runtime::get_agent(agents::spawner_of(ctx).parent_id);
    result = compile_zrt_file(path, parent ? std::optional(runtime::guarded(parent->depth)) : std::nullopt);
  } else {
    const agents::Spawner spawner = agents::spawner_of(ctx);
    const std::string parent = spawner.parent_id;
    const std::string terminal = runtime::agent_scope_terminal(runtime::get_agent(parent));
    result = run_zrt_file(path, {.deps = spawner.deps,
                                 .session = spawner.session,
                                 .parent_id = parent,
                                 .abort_event = stop_signal(ctx),
                                 .inputs = args["inputs"].is_object() ? args["inputs"] : Json::object(),
                                 .on_events =
                                     [parent, terminal](const Json::Array& events) {
                                       best_effort("show run events in the Agents view",
                                                   [&] { runtime::ui_hub().ingest(parent, events, terminal); });
                                     },
                                 .loop_events = spawner.events_cb});
  }
  // What the model reads is the message: the places, codes and suggestions go into it as well.
  if (!result.diagnostics.empty()) result.msg += "\n\n" + render_for_model(result.diagnostics);
  Json out = Json::object({{"ok", result.ok}, {result.ok ? "result" : "error", result.msg}});
  if (!result.diagnostics.empty()) out.set("diagnostics", result.diagnostics);
  if (result.outputs.is_object() && !result.outputs.empty()) out.set("outputs", result.outputs);
  return out;
}

// The checks go from the general to the particular, so the model learns the first real obstacle:
// the name exists, it is a parent or child of the caller, the caller may direct it, and its
// mailbox has room.
ToolResult agent_send(const Json& args, ToolCtx& ctx) {
  const std::string to = text_arg(args, "to");
  if (to.empty()) return runtime::missing_argument("to");
  if (args["message"] == Json("") || args["message"].is_null()) return runtime::missing_argument("message");
  const std::string caller = agents::caller_of(ctx);
  if (caller.empty()) return tool_error("no current agent");
  if (!runtime::get_agent(to)) {
    return tool_error(fmt::format("no such agent '{}' — check the [TEAM MANIFEST] for valid names", to));
  }
  if (!runtime::can_agents_communicate(caller, to)) {
    return tool_error(fmt::format(
        "'{}' is not on a tree edge from '{}': only your parent and your own children are reachable. A parallel "
        "member cannot message another parallel member - declare the value in out(...) and let the parent scope "
        "pass it on.",
        to, caller));
  }
  // Mail to the caller's own parent skips this check; directing a child needs the permission.
  if (!runtime::is_parent_of(to, caller)) {
    if (const Outcome allowed = engine::check_may_direct(*ctx.state, caller, to); !allowed)
      return tool_error(fmt::format("cannot message '{}': {}", to, allowed.message));
  }
  if (!zrt_send(to, caller, args["message"].text())) return tool_error(fmt::format("mailbox for '{}' is full", to));
  return tool_ok(fmt::format("Sent to #{}#.", to));
}

// Tells whether waiting longer for the sender makes sense. Progress means that its subtree token
// differs from the one of the previous call, which is why `token` is replaced here. A queued agent
// or one awaiting approval cannot show progress and counts as alive without it; an unknown or
// finished one does not.
bool still_working(const std::string& sender, agents::SubtreeToken& token) {
  const runtime::AgentPtr agent = runtime::get_agent(sender);
  if (!agent || runtime::is_finished(runtime::guarded(agent->status))) return false;
  agents::SubtreeToken now = agents::subtree_progress_token(sender);
  const bool alive = now != token || runtime::guarded(agent->status) == runtime::AgentStatus::queued ||
                     runtime::is_awaiting_approval(sender);
  token = std::move(now);
  return alive;
}

// Waits in slices until a message comes, the caller is stopped or the deadline passes. With a
// named sender that is still working, the deadline is moved on by the timeout, at most 60 seconds
// at a time and as often as progress is seen, so the total wait can exceed `longest_receive`.
// Without a named sender there is nobody to judge, and the first deadline is final.
ToolResult agent_receive(const Json& args, ToolCtx& ctx) {
  const std::string from = text_arg(args, "from");
  const auto given = args["timeout"].to_double();
  // Missing, zero and NaN mean 60 seconds, while a negative number becomes 0. A request for 1000
  // is cut to 300 on the next line.
  Seconds timeout = !given || *given == 0 || std::isnan(*given) ? 60s : Seconds(std::max(0.0, *given));
  timeout = std::min(timeout, Seconds(longest_receive));
  const std::string caller = agents::caller_of(ctx);
  if (caller.empty()) return tool_error("no current agent");
  const TimePoint start = Clock::now();
  TimePoint deadline = start + timeout;
  agents::SubtreeToken token = from.empty() ? agents::SubtreeToken{} : agents::subtree_progress_token(from);
  const Event stop = stop_signal(ctx);
  while (true) {
    if (stop.is_set()) return tool_error("interrupted by user");
    const Seconds left = std::max(Seconds(0), Seconds(deadline - Clock::now()));
    // A timeout of 100 seconds is waited out as 30, 30, 30 and 10.
    if (const auto message = zrt_receive(caller, from, std::min(left, Seconds(receive_slice)), stop)) {
      return tool_ok(fmt::format("[{}] {}", message->from, message->text));
    }
    // The wait may have ended because of the stop, which must not be taken for a sender that
    // stayed silent. A message that did arrive has already been returned above.
    if (stop.is_set()) return tool_error("interrupted by user");
    if (Clock::now() < deadline) continue;
    if (from.empty() || !still_working(from, token)) break;
    deadline = Clock::now() + std::min(timeout, Seconds(60s));
  }
  return tool_error(fmt::format(
      "agent_receive gave up after {}s waiting for {} (no message, and the sender is no longer making progress).",
      static_cast<int64_t>(elapsed_since(start).count()), from.empty() ? "any sender" : "#" + from + "#"));
}

// Does not end the turn: it stores the value and lets the agent go on. A second call overwrites
// the first.
ToolResult agent_return(const Json& args, ToolCtx& ctx) {
  const Json& value = args["value"];
  if (value == Json("")) return runtime::missing_argument("value");
  if (ctx.agent_id.empty()) return tool_error("agent_return is only meaningful inside a ZRT workflow");
  const runtime::AgentPtr agent = runtime::get_agent(ctx.agent_id);
  if (!agent) return tool_error("current agent not found in registry");
  // Objects and arrays are stored as JSON text, so that the reader of the return can parse the
  // declared outputs out of it again.
  const std::string text = value.is_object() || value.is_array() ? value.dump() : value.text();
  // Written to the registered agent's state and to the state of this turn, since run_task_group
  // looks in both.
  runtime::guarded(agent->state)->set("_zrt_return", text);
  ctx.state->set("_zrt_return", text);
  return tool_ok("Outputs submitted. Continue the remaining workflow steps.");
}

}  // namespace

void register_workflow_tools() {
  runtime::bind_tools(
      "workflow",
      {{"zrt", zrt}, {"agent_send", agent_send}, {"agent_receive", agent_receive}, {"agent_return", agent_return}});
}

}  // namespace qorvane::workflow::zrt
