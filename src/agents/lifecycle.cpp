/*
 * Starts an agent's run in the background, closes it and announces changes. The agent's `thread`
 * event ties these together: it is stored before the run is handed over, and it is set when the
 * run ends or could not be started.
 */
#include "agents/lifecycle.hpp"

#include "base/thread.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"

namespace qorvane::agents {

Outcome schedule_in_background(const runtime::AgentPtr& agent, std::string thread_name, runtime::StartCallback run) {
  const Event ended;
  runtime::set_guarded(agent->thread, ended);
  const auto start = [ended, run = std::move(run)](bool admitted) {
    // Sets the event on each way out, including an exception from `run`; otherwise a waiter would
    // hang.
    const ScopeExit announce([&] { ended.set(); });
    run(admitted);
  };
  try {
    const Event running;
    const Event returned = run_in_background(std::move(thread_name), [id = agent->id, start, running] {
      runtime::schedule_agent(id, [start, running](bool admitted) {
        running.set();
        start(admitted);
      });
    });
    // `running` covers a callback that runs inside `schedule_agent`, which would return only after
    // the turn. `returned` covers a queued agent, whose callback has not run yet.
    Event::any_of({running, returned}).wait();
    return Outcome::success();
  } catch (const std::exception& error) {
    ended.set();
    return Outcome::failure(error.what());
  }
}

void mark_finished(const runtime::AgentPtr& agent, const std::string& result, const std::string& error) {
  const auto lock = runtime::lock_registry();
  if (runtime::get_agent(agent->id) == agent) {
    runtime::mark_agent_finished(agent->id, result, error);
  } else {
    agent->status = runtime::AgentStatus::aborted;
  }
}

void publish_event(const runtime::AgentPtr& agent, runtime::AgentUIEvent event) {
  best_effort("announce an agent's change", [&] {
    event.agent_id = agent->id;
    event.parent_agent_id = runtime::guarded(agent->parent_id);
    event.terminal_name = runtime::agent_scope_terminal(agent);
    runtime::ui_hub().emit(std::move(event));
  });
}

}  // namespace qorvane::agents
