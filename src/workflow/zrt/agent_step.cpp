/*
 * Runs one agent step of a ZRT workflow as a child agent and turns its end into a StepResult.
 * run_agent_step checks the depth and the prompt file, has prepare register the child and build a
 * Job, then waits while start_agent works on another thread. There a body of task lines only
 * becomes one agent loop, and any other body runs as a sequence under the child. The Job is shared
 * between the two threads, because a silent child can outlive the wait.
 */
#include "agents/children/progress.hpp"
#include "agents/lifecycle.hpp"
#include "engine/agent_loop.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "workflow/zrt/run_state.hpp"

namespace qorvane::workflow::zrt::detail {
namespace {

using runtime::AgentPtr;
using runtime::AgentStatus;

// An empty body needs its own test, since all_of is true for an empty range; such an agent takes
// the nested form.
bool is_flat(const Step& agent) {
  return !agent.body.empty() &&
         std::ranges::all_of(agent.body, [](const Step& step) { return step.kind == StepKind::task; });
}

/// "$self.a, $self.b" for the outputs, else the reply, else "(done)".
std::string stored_message(const Step& agent, const Json& outputs, const std::string& reply) {
  if (outputs.empty()) return or_default(reply, "(done)");
  Strings keys;
  for (const std::string& key : outputs.keys()) keys.push_back("$self." + key);
  return fmt::format("Stored outputs for #{}#: {}", agent.name, join(keys, ", "));
}

/// What one agent step needs on its start thread, owned there: the step's wait may end first.
struct Job {
  Step agent;
  Ctx ctx;   ///< of the enclosing sequence
  Ctx body;  ///< for the nested form
  std::string full_name;
  std::string label;  ///< "ZRT agent #<full name>#"
  std::string input;  ///< for the flat form
  AgentPtr child;
};

/// Takes the text of the child's `agent_return`, if it called it.
std::optional<std::string> take_return(const runtime::StatePtr& turn_state, const AgentPtr& child) {
  std::optional<std::string> returned;
  // Both states are searched, the turn's first, and a null one is skipped. The loop goes on after
  // a hit so that take also runs on the second state, but the first text found wins.
  for (const runtime::StatePtr& state : {turn_state, runtime::guarded(child->state)}) {
    if (state && state->has("_zrt_return")) {
      const std::string text = state->take("_zrt_return").text();
      if (!returned) returned = text;
    }
  }
  return returned;
}

// Closes the child either way: gaps in the contract finish it with an error, otherwise the message
// becomes its result. The outputs are returned in both cases, so a caller still sees what a failed
// agent produced.
StepResult finish_outputs(Job& job, Json outputs, const std::string& message, bool checked) {
  const Strings gaps = checked && job.agent.io
                           ? io_contract_gaps(*job.agent.io, outputs, runtime::guarded(job.child->state)->text("cwd"))
                           : Strings{};
  if (!gaps.empty()) {
    const std::string failure = contract_failure(job.label, gaps);
    agents::mark_finished(job.child, "", failure);
    return {false, failure, outputs};
  }
  agents::mark_finished(job.child, message, "");
  return {true, message, outputs};
}

StepResult run_flat(Job& job) {
  Run& run = *job.ctx.run;
  // One loop works through all the lines, so they start together here; run_agent_step closes them
  // together once the wait ends.
  for (const Step& line : job.agent.body) step_started(run, line);
  const ScopeExit bound = runtime::thread_agent(job.child->id);
  const engine::TurnResult turn = engine::run_agent_loop({.deps = run.options.deps,
                                                          .input = job.input,
                                                          .session = run.options.session,
                                                          .state = runtime::guarded(job.child->state),
                                                          .chat_history = runtime::guarded(job.child->chat_history),
                                                          .events_cb = run.options.loop_events,
                                                          .depth = runtime::guarded(job.child->depth),
                                                          .agent_id = job.child->id,
                                                          .interrupt_event = job.child->abort_event,
                                                          .message_queue = job.child->message_queue});
  const std::string reply = turn.state ? turn.state->text("lastReply") : "";
  const auto returned = take_return(turn.state, job.child);
  // Sources merge from weakest to strongest: defaults, then the reply, then the returned text. If
  // x defaults to "1", the reply gives "2" and agent_return gives "3", x ends as "3".
  Json outputs = declared_output_defaults(job.agent).merge(declared_outputs(job.agent, reply));
  if (returned) outputs.merge(declared_outputs(job.agent, *returned));
  // A failed turn skips the contract check, so its own exit reason is reported rather than the
  // gaps it left.
  if (!turn.success()) {
    const std::string error = engine::describe_exit_reason(turn);
    agents::mark_finished(job.child, reply, error);
    return {false, error, outputs};
  }
  return finish_outputs(job, outputs, stored_message(job.agent, outputs, reply), true);
}

StepResult run_nested(Job& job) {
  // The child runs no loop of its own here; the steps of its body run under it, and the sequence's
  // message serves as the reply.
  StepResult sequence = run_sequence(job.agent.body, job.body);
  const auto returned = take_return(nullptr, job.child);
  Json outputs = declared_output_defaults(job.agent).merge(declared_outputs(job.agent, sequence.msg));
  if (returned) outputs.merge(declared_outputs(job.agent, *returned));
  if (!sequence.ok) {
    agents::mark_finished(job.child, "", sequence.msg);
    return {false, sequence.msg, Json(sequence.outputs).merge(outputs)};
  }
  const std::string message = outputs.empty() ? sequence.msg : stored_message(job.agent, outputs, sequence.msg);
  // Only the declared outputs are held against the contract. The wider set with the sequence's own
  // outputs replaces them afterwards, and a declared value wins over a sequence output of the same
  // key.
  StepResult result = finish_outputs(job, outputs, message, true);
  result.outputs = Json(sequence.outputs).merge(outputs);
  return result;
}

StepResult start_agent(const std::shared_ptr<Job>& job, bool admitted) {
  Run& run = *job->ctx.run;
  const std::string& parent = job->ctx.parent_id;
  const std::string id = job->child->id;
  if (!admitted) {
    const std::string message = fmt::format("#{}# cancelled while queued.", job->full_name);
    emit(run, "agent_error", agent_event(id, parent, message, "aborted"));
    return {false, message};
  }
  emit(run, "agent_started", agent_event(id, parent, job->label, "running"));
  StepResult result;
  try {
    result = is_flat(job->agent) ? run_flat(*job) : run_nested(*job);
  } catch (const std::exception& error) {
    // An exception ends here as a failed result, so the closing event below is still emitted.
    agents::mark_finished(job->child, "", error.what());
    result = {false, error.what()};
  }
  // The event follows the child's status, not result.ok. Its summary falls back from the error to
  // the result to the label.
  const AgentStatus status = runtime::guarded(job->child->status);
  const bool failed = status == AgentStatus::error || status == AgentStatus::aborted;
  const std::string summary =
      or_default(runtime::guarded(job->child->error), or_default(runtime::guarded(job->child->result), job->label));
  emit(run, failed ? "agent_error" : "agent_done",
       agent_event(id, parent, summary, std::string(runtime::to_string(status))));
  return result;
}

/// The child and all that its start function needs; null when the declared name is held.
std::shared_ptr<Job> prepare(const Step& agent, const Ctx& ctx, const std::string& context) {
  auto job = std::make_shared<Job>();
  job->agent = agent;
  job->ctx = ctx;
  // With name_path {"a"} and agent b the full name is "a/b" and the label "ZRT agent #a/b#".
  Strings path = ctx.name_path;
  path.push_back(agent.name);
  job->full_name = join(path, "/");
  job->label = "ZRT agent #" + job->full_name + "#";

  // The overrides go into a copy: they reach this child and, through job->body, the steps inside
  // it, while the enclosing sequence keeps its own. A blank prompt or an unset pin leaves the
  // inherited value.
  Ctx settings = ctx;
  const std::string prompt = load_prompt_file(agent.prompt_file);
  if (!is_blank(prompt)) settings.prompt_override = prompt;
  if (agent.model) settings.model_override = agent.model;
  if (agent.effort) settings.effort_override = agent.effort;
  job->child = register_child(settings, agent.name);
  if (!job->child) return nullptr;
  if (const Json contract = agent.io ? io_contract_json(*agent.io) : Json(); !contract.is_null()) {
    runtime::set_guarded(job->child->contract, contract);
    runtime::guarded(job->child->state)->set("_contract", contract);
  }

  const Scopes scopes = ctx.scopes();
  const Json inputs = build_agent_inputs(agent, scopes);
  const std::string manifest = generate_team_manifest(agent.name, ctx.run->manifest);
  const std::string body_context = join_present({manifest, format_io_prompt(agent, inputs), context}, "\n\n");
  job->body = settings;
  // For the body the child is the parent: its steps spawn under it, start with no outputs, and
  // find its inputs and output defaults as $self.
  job->body.parent_id = job->child->id;
  job->body.name_path = path;
  job->body.inherited_context = body_context;
  job->body.output_scope = Json::object();
  job->body.self_scope = Json(inputs).merge(declared_output_defaults(agent));
  job->body.self_types = agent_self_types(agent);
  if (is_flat(agent)) {
    // Task lines see the agent's own $self values, while the other scopes stay those of the
    // enclosing sequence.
    Scopes own = scopes;
    own.self_scope = job->body.self_scope;
    own.self_types = job->body.self_types;
    Strings lines;
    for (const Step& line : agent.body) lines.push_back(embed_task_variables(line.text, own));
    job->input = format_todo_goal(lines, body_context);
  }
  return job;
}

}  // namespace

StepResult run_agent_step(const Step& agent, const Ctx& ctx, const std::string& context, bool in_parallel) {
  Run& run = *ctx.run;
  if (runtime::get_agent(ctx.parent_id) && !runtime::can_spawn(ctx.parent_id)) {
    return {false, fmt::format("Cannot spawn #{}#: max depth reached.", agent.name)};
  }
  // Checked before prepare, so an unusable prompt file leaves no child registered.
  if (const Outcome prompt = check_prompt_file(agent.prompt_file); !prompt) {
    return {false, fmt::format("Cannot spawn #{}#: {}", agent.name, prompt.message)};
  }
  const std::shared_ptr<Job> job = prepare(agent, ctx, context);
  if (!job) {
    return {false, fmt::format("Cannot spawn #{}#: agent id '{}' is already in use. Rename the workflow agent.",
                               join(ctx.name_path, "/") + (ctx.name_path.empty() ? "" : "/") + agent.name, agent.name)};
  }
  emit(run, "agent_spawned", agent_event(job->child->id, ctx.parent_id, job->label, "queued"));
  // The lambda holds its own reference to the job, so the start thread can go on after this wait
  // gives up. No value means the child fell silent.
  const auto result = wait_on_child(
      ctx, job->child, "zrt-agent-" + job->child->id, [job](bool admitted) { return start_agent(job, admitted); },
      !in_parallel);
  StepResult step;
  if (result) {
    step = *result;
    step.msg = fmt::format("#{}# {}\n{}", job->full_name, step.ok ? "completed" : "failed", step.msg);
  } else {
    step = {false, fmt::format("#{}# stopped: {}; cancellation requested.{}", job->full_name, silence_text(),
                               stop_silent_child(job->child))};
  }
  // The lines of a flat agent share its one outcome, and each failed line carries the full step
  // message as its error.
  if (is_flat(agent)) {
    for (const Step& line : agent.body) {
      if (step.ok) {
        step_finished(run, line, true);
      } else {
        step_finished(run, line, false, Json::object({{"error", step.msg}}));
      }
    }
  }
  return step;
}

}  // namespace qorvane::workflow::zrt::detail
