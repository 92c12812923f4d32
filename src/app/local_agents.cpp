/*
 * Gives this instance an agent to run as and ties the REPL's conversation to it. With an agent id
 * in the options, the REPL takes over that agent's state and history. Otherwise the instance runs
 * as the primary, whose record is pointed at the REPL's own conversation; a top-level one then
 * registers the colleagues, restores the employees and may move to the agent remembered from
 * before. The REPL and the agent's record then refer to the same state and history, and the fields
 * that do so are reassigned under the registry lock.
 */
#include "app/local_agents.hpp"

#include "agents/employees/store.hpp"
#include "app/welcome.hpp"
#include "base/data.hpp"
#include "commands/registry.hpp"
#include "context/carry.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"
#include "ui/inbox.hpp"

namespace qorvane::app {
namespace {

using runtime::AgentPtr;
using runtime::primary_agent_id;

void place_on(runtime::AgentInfo& agent, const std::string& terminal) {
  agent.deployment_terminal = agent.home_terminal = agent.stationed_terminal = terminal;
}

// The opposite direction to bind_current_agent_runtime: here the REPL adopts what the agent holds.
// An agent without a runtime session leaves the REPL's session as it is.
void take_conversation_of(const AgentPtr& agent, commands::ReplContext& repl) {
  // register_named_agent already holds this lock when it calls, so the lock has to be one that the
  // same thread can take twice.
  const auto lock = runtime::lock_registry();
  repl.state = agent->state;
  repl.chat_history = agent->chat_history;
  if (agent->runtime_session) repl.interactive_session = agent->runtime_session;
}

// An empty or unknown role counts as deployed, and an empty name or terminal in the options leaves
// what the record already has.
void register_named_agent(const Options& options, commands::ReplContext& repl) {
  const AgentPtr agent = runtime::register_agent(
      {.name = options.agent_id,
       .depth = options.depth,
       .parent_id = options.parent_agent_id,
       .role = runtime::parse_agent_role(options.agent_role).value_or(runtime::AgentRole::deployed),
       .load_existing = true});
  const auto lock = runtime::lock_registry();
  if (!options.agent_name.empty()) agent->name = options.agent_name;
  agent->parent_terminal = or_default(options.parent_terminal, runtime::root_terminal);
  if (!options.terminal_name.empty()) place_on(*agent, options.terminal_name);
  take_conversation_of(agent, repl);
  runtime::set_current_agent_id(agent->id);
}

void register_primary(const Options& options, commands::ReplContext& repl, bool resume) {
  const AgentPtr agent = runtime::register_agent(
      {.name = primary_agent_id, .depth = options.depth, .role = runtime::AgentRole::primary, .load_existing = true});
  const auto lock = runtime::lock_registry();
  // Must come before bind_current_agent_runtime below, which replaces the record's state and
  // history with the REPL's. The history becomes a new object made from a snapshot, while the
  // state is assigned into the existing object, so holders of that pointer see the resumed state.
  if (resume) {
    repl.chat_history = runtime::ChatHistory::create(agent->chat_history->snapshot());
    repl.state->assign(*context::prepare_state_for_repl(*agent->state));
  }
  // The state file may be that of a nested instance's primary agent.
  agent->depth = options.depth;
  place_on(*agent, runtime::root_terminal);
  agent->parent_terminal = options.top_level() ? "" : options.parent_terminal;
  // The binding on the next line acts on whichever agent is current, so the id has to be set
  // first.
  runtime::set_current_agent_id(agent->id);
  bind_current_agent_runtime(repl);
  runtime::adopt_orphan_agents(agent->id);
}

/// A prompt that the user has given the colleague stays.
void ensure_default_agent(const Json& colleague) {
  const std::string& name = colleague["name"].str();
  AgentPtr agent = runtime::get_agent(name);
  if (!agent) agent = runtime::register_agent({.name = name, .parent_id = primary_agent_id, .load_existing = true});
  const auto lock = runtime::lock_registry();
  // A colleague starts out stationed in no terminal, even if its loaded record names one.
  agent->deployment_terminal.clear();
  agent->stationed_terminal.clear();
  // Returning here keeps the title and description too, not just the prompt.
  if (!is_blank(agent->profile.prompt)) return;
  agent->profile.title = colleague["title"].str();
  agent->profile.description = colleague["description"].str();
  agent->profile.prompt = data_prompt(fmt::format("prompts/colleague_{}.md", name));
}

// An exception ends the loop, so colleagues after the failing one are not registered in this run;
// start-up goes on and the failure is posted to the inbox.
void register_colleagues() {
  try {
    for (const Json& colleague : data_json("welcome.json")["colleagues"].items()) ensure_default_agent(colleague);
    // Only the /agent command lets the user address them; until then they take work from the model alone.
    if (commands::is_offered("/agent")) post_welcome_notice("colleagues");
  } catch (const std::exception& error) {
    ui::inbox().post({.key = "default-sub-agent",
                      .title = "Could not register the default sub-agents",
                      .body = error.what(),
                      .level = ui::MailLevel::warn});
  }
}

void return_to_remembered_agent(commands::ReplContext& repl) {
  // If the primary is the one restored, register_primary has already bound its conversation and
  // nothing needs to move.
  if (runtime::restore_current_agent(primary_agent_id) == primary_agent_id) return;
  if (const AgentPtr agent = runtime::get_current_agent()) take_conversation_of(agent, repl);
}

}  // namespace

// The primary is registered before the colleagues, which name it as their parent. An instance with
// an agent id returns early and registers neither.
std::string register_local_agents(const Options& options, commands::ReplContext& repl, bool resume_primary) {
  if (!options.agent_id.empty()) {
    register_named_agent(options, repl);
    return options.agent_id;
  }
  register_primary(options, repl, resume_primary);
  if (options.top_level()) {
    register_colleagues();
    best_effort("restore the persisted employees", [] { agents::restore_persisted_employees(primary_agent_id); });
    // Last, once the colleagues and employees that it could return to have been registered.
    best_effort("return to the remembered agent", [&] { return_to_remembered_agent(repl); });
  }
  return primary_agent_id;
}

void bind_current_agent_runtime(const commands::ReplContext& repl) {
  // Held across the lookup and the three assignments, so that others who take the lock never see a
  // half-changed conversation. Without a current agent nothing happens.
  const auto lock = runtime::lock_registry();
  const AgentPtr agent = runtime::get_current_agent();
  if (!agent) return;
  agent->state = repl.state;
  agent->chat_history = repl.chat_history;
  agent->runtime_session = repl.interactive_session;
}

}  // namespace qorvane::app
