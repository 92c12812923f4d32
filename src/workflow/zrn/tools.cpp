/*
 * Offers the ZRN runner to agents as one tool whose `action` picks the operation. A call is
 * checked for the arguments its action needs, run and resume get options built from the calling
 * context, and the ZrnResult is turned into the JSON the model reads. A resume also carries a
 * callback that asks a person before the verdict of a manual node is recorded.
 */
#include "workflow/zrn/tools.hpp"

#include "agents/tools/common.hpp"
#include "runtime/agents.hpp"
#include "runtime/ui_hub.hpp"
#include "terminal/driven_instance.hpp"
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/zrn/runner.hpp"

namespace qorvane::workflow::zrn {
namespace {

using runtime::text_arg;
using runtime::tool_error;
using runtime::ToolCtx;
using runtime::ToolResult;

/// The turn's interrupt, and the calling agent's abort.
Event stop_signal(const ToolCtx& ctx) {
  // The agent may no longer be registered; then the turn's interrupt is the only signal.
  std::vector<Event> signals{ctx.interrupt_event};
  if (const auto agent = runtime::get_agent(ctx.agent_id)) signals.push_back(agent->abort_event);
  return Event::any_of(signals);
}

// Serves both run and resume, but a resume replaces `inputs` with those stored in the run. The
// event callback outlives this function, so it holds copies of the parent and the terminal.
ZrnRunOptions run_options(const Json& args, ToolCtx& ctx) {
  const agents::Spawner spawner = agents::spawner_of(ctx);
  const std::string parent = spawner.parent_id;
  const std::string terminal = runtime::agent_scope_terminal(runtime::get_agent(parent));
  return {.deps = spawner.deps,
          .session = spawner.session,
          .parent_id = parent,
          .inputs = args["inputs"].is_object() ? args["inputs"] : Json::object(),
          .on_events =
              [parent, terminal](const Json::Array& events) {
                best_effort("show graph events in the Agents view",
                            [&] { runtime::ui_hub().ingest(parent, events, terminal); });
              },
          .loop_events = spawner.events_cb,
          .abort_event = stop_signal(ctx)};
}

/// A manual node waits for a person: the model's resume only proposes the verdict, which a person gives each time, and
/// which no standing approval answers.
Outcome verdict_of_a_person(const std::string& run_id, const std::string& node, const std::string& verdict,
                            const runtime::DepsPtr& deps) {
  const std::string by_hand = fmt::format("give it with /zrn resume {} {}", run_id, verdict);
  // Whoever answers a program that an agent drives may be that agent.
  if (terminal::started_by_agent()) {
    return Outcome::failure(fmt::format(
        "A manual node waits for a person's verdict, and this program was started by an agent; {} in a qorvane-cli "
        "you started yourself.",
        by_hand));
  }
  // A confirmation request is preferred and the command approval is the fallback. Without deps, or
  // with neither callback set, `ask` stays empty and the verdict is refused.
  const runtime::LoopDeps::CommandApproval ask =
      !deps ? nullptr : (deps->request_confirmation ? deps->request_confirmation : deps->request_command_approval);
  const std::string no_channel =
      fmt::format("A manual node waits for a person's verdict, and nobody can be asked here; {}.", by_hand);
  if (!ask) return Outcome::failure(no_channel);
  // Stays false unless the call returns true, so a request that breaks off counts as no verdict.
  bool given = false;
  best_effort("ask for a manual node's verdict", [&] {
    given = ask(fmt::format("Give the verdict {} at manual node #{}# of ZRN run {}", verdict, node, run_id),
                "A manual node waits for a person's verdict; the agent proposes this one.");
  });
  if (given) return Outcome::success();
  // A false answer can mean that a person declined or that nobody was there to ask; this tells the
  // two apart for the message. `deps` cannot be null here, since `ask` came from it.
  if (deps->nobody_to_ask()) return Outcome::failure(no_channel);
  return Outcome::failure(fmt::format("The user did not give the verdict {} at #{}#.", verdict, node));
}

ToolResult zrn(const Json& args, ToolCtx& ctx) {
  // Blanks and case are ignored, and a missing or blank action means run.
  const std::string action = to_lower(or_default(trim(text_arg(args, "action")), "run"));
  std::string path = trim(text_arg(args, "path"));
  const std::string run_id = trim(text_arg(args, "run_id"));
  // Status is left out of these checks because an empty run_id is valid there and lists the recent
  // runs.
  if ((action == "run" || action == "compile") && path.empty()) return tool_error("missing 'path'");
  if ((action == "resume" || action == "cancel") && run_id.empty()) return tool_error("missing 'run_id'");
  ZrnResult result;
  if (action == "compile") {
    result = compile_zrn_file(path);
  } else if (action == "run") {
    result = run_zrn_file(path, run_options(args, ctx));
  } else if (action == "resume") {
    ZrnRunOptions options = run_options(args, ctx);
    // The resume calls this once the verdict has a route and before anything of the answer is
    // saved, so a refusal leaves the run paused at its node.
    options.confirm_verdict = [run_id, deps = ctx.deps](const std::string& node, const std::string& verdict) {
      return verdict_of_a_person(run_id, node, verdict, deps);
    };
    // A verdict inside `outputs` wins over the `verdict` argument: with PASS as the argument and
    // REJECT in outputs, REJECT is routed, and REJECT is what the person is asked to give.
    result = resume_zrn_run(run_id, options, or_default(text_arg(args, "verdict"), "PASS"),
                            args["outputs"].is_object() ? args["outputs"] : Json());
  } else if (action == "status") {
    result = status(run_id);
  } else if (action == "cancel") {
    result = cancel(run_id);
  } else {
    return tool_error("unsupported ZRN action: " + action);
  }
  // What the model reads is the message: the places, codes and suggestions go into it as well.
  if (!result.diagnostics.empty()) result.msg += "\n\n" + render_for_model(result.diagnostics);
  // A run that fails or pauses still returns a normal result with its `ok` flag; tool_error is
  // kept for calls with a missing argument or an unknown action.
  Json out = Json::object({{"ok", result.ok}, {"result", result.msg}});
  if (!result.diagnostics.is_null()) out.set("diagnostics", result.diagnostics);
  if (result.run_id) out.set("run_id", *result.run_id);
  if (result.outputs.is_object() && !result.outputs.empty()) out.set("outputs", result.outputs);
  return out;
}

}  // namespace

void register_zrn_tool() { runtime::bind_tools("workflow", {{"zrn", zrn}}); }

}  // namespace qorvane::workflow::zrn
