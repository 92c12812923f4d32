/*
 * Implements the tools that change or show who is in the agent tree: stationing an agent in a
 * terminal, aborting, hiring, listing, renaming and removing. The handlers check their arguments
 * and the caller's standing first, then leave the change of state to the runtime layer and turn
 * its answer into a ToolResult. They keep no state of their own: the acting agent comes from the
 * ToolCtx, and agents are looked up by id on each call. Stationing is the one path with a
 * rollback, as it may have to start a shell before it knows whether the agent is accepted there.
 */
#include "agents/employees/hiring.hpp"
#include "agents/tools/common.hpp"
#include "engine/tool_scope.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/terminals.hpp"
#include "terminal/sub_terminal.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentPtr;
using runtime::get_agent;
using runtime::guarded;
using runtime::missing_argument;

// An agent without a parent counts as primary whatever its id. In agent_remove this widens what
// the caller may remove, and in agent_rename it bars the agent from renaming itself.
bool is_primary(const runtime::AgentInfo& agent) {
  return agent.id == runtime::primary_agent_id || guarded(agent.parent_id).empty();
}

ToolResult not_found(const std::string& id) { return tool_error(fmt::format("agent '{}' not found", id)); }

/// Starts the user's shell as a terminal of that name, in place of a dead one.
Outcome open_shell_terminal(const std::string& name, const std::string& parent, int depth) {
  // agent_station comes here only after finding no live session under this name, so this drops a
  // dead entry or nothing.
  runtime::unregister_terminal(name);
  const runtime::SessionPtr session = terminal::start_sub_terminal(terminal::default_shell());
  // Closes the shell on every early way out: when it dies at once, when registration throws, or
  // when reading its output throws.
  ScopeExit discard([&] { session->close(); });
  // Gives a shell that exits straight after starting the time to do so, so that it is reported as
  // a failure here and not registered as a dead terminal.
  session->wait_for_end(100ms, {});
  if (!session->is_alive()) return Outcome::failure(fmt::format("failed to start terminal '{}'", name));
  session->read_output(100ms);
  try {
    runtime::register_terminal(
        {.session = session, .command = session->command(), .depth = depth, .name = name, .parent_terminal = parent});
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("could not register terminal '{}': {}", name, error.what()));
  }
  // The registered terminal now refers to this session, so closing it on return would leave a dead
  // terminal behind a success.
  discard.dismiss();
  return Outcome::success();
}

// Has two paths. A live terminal of that name is used as it is; otherwise a shell is opened under
// the name and taken away again if the agent is refused. Without a `name` the target is the
// agent's present terminal, or the root terminal if it has none.
ToolResult agent_station(const Json& args, ToolCtx& ctx) {
  const AgentPtr agent = get_agent(ctx.agent_id);
  if (!agent) return tool_error("no current agent to station");
  const std::string current = or_default(runtime::agent_deployment_terminal(agent), runtime::root_terminal);
  const std::string name = text_arg(args, "name", current);
  // Asks for the reason when called, not here, so it must run while the registry still shows the
  // state that led to the refusal.
  const auto refused = [&] {
    return tool_error(
        fmt::format("could not deploy agent to '{}': {}", name, runtime::station_refusal(agent->id, name)));
  };
  if (runtime::is_live(runtime::terminal_session(name))) {
    if (!runtime::station_agent(agent->id, name)) return refused();
    return tool_ok(fmt::format("Stationed {} in existing terminal {}", agent->id, name));
  }
  // A shell started only to be closed again would tell the model nothing more.
  if (agent->role == runtime::AgentRole::primary && name != runtime::root_terminal) return refused();
  if (const Outcome opened = open_shell_terminal(name, current, ctx.depth); !opened) return tool_error(opened.message);
  if (!runtime::station_agent(agent->id, name)) {
    // Built before the terminal is unregistered, because station_refusal is given the terminal's
    // name and should find it as it was when stationing failed.
    ToolResult refusal = refused();
    runtime::unregister_terminal(name);
    return refusal;
  }
  return tool_ok(fmt::format("Stationed {} in terminal {}", agent->id, name));
}

ToolResult agent_abort(const Json& args, ToolCtx& /*ctx*/) {
  const std::string id = text_arg(args, "agent_id");
  if (id.empty()) return missing_argument("agent_id");
  // There is no lookup beforehand: a false from abort_agent is what gets reported as an unknown
  // id.
  return runtime::abort_agent(id) ? tool_ok("Aborted " + id) : not_found(id);
}

// Adds an employee without giving it work. A hire that is turned down arrives as a ValueError,
// whose message becomes the tool error; other exceptions pass through.
ToolResult agent_hire(const Json& args, ToolCtx& ctx) {
  // `tools` stays unset unless the argument is an array, so leaving it out differs from passing an
  // empty array, which arrives as an empty list.
  const HireRequest request{.caller_id = ctx.agent_id,
                            .caller_depth = ctx.depth,
                            .name = text_arg(args, "name"),
                            .profile = text_arg(args, "profile"),
                            .prompt = text_arg(args, "prompt"),
                            .model = text_arg(args, "model"),
                            .provider = text_arg(args, "provider"),
                            .terminal = text_arg(args, "terminal"),
                            .tools = args["tools"].is_array() ? std::optional(args["tools"].strings()) : std::nullopt,
                            .caller_limit = engine::written_tool_limit(*ctx.state, ctx.agent_id),
                            .session = ctx.session,
                            .cancel = ctx.interrupt_event};
  AgentPtr employee;
  try {
    employee = hire_employee(request);
  } catch (const ValueError& refusal) {
    return tool_error(refusal.what());
  }
  const bool deployed = !request.terminal.empty();
  const std::string place = deployed ? "and deployed it to " + request.terminal
                                     : "as undeployed; assignments will use a private temporary terminal";
  // Held until the result is built, since several fields of the shared employee object are read
  // for it.
  const auto lock = runtime::lock_registry();
  return tool_ok(fmt::format("Hired employee {} ({}) {}. No assignment has started.", employee->id,
                             employee->profile.title, place),
                 {{"agent_id", employee->id},
                  {"terminal", deployed ? Json(request.terminal) : Json()},
                  {"home_terminal", employee->home_terminal},
                  {"model", or_default(employee->base_model, "backend-default")}});
}

ToolResult agent_list(const Json& /*args*/, ToolCtx& ctx) {
  const std::string caller = caller_of(ctx);
  if (caller.empty()) return tool_error(no_current_agent);
  // Taken before the lookup and kept to the end, so the caller, its neighbours and their statuses
  // all come from one state of the registry.
  const auto lock = runtime::lock_registry();
  const AgentPtr self = get_agent(caller);
  if (!self) return tool_error("current agent not found in registry");
  Strings lines{fmt::format("  {}: {} [{}] <-- self", self->id, self->name, to_string(self->status))};
  for (const AgentPtr& other : runtime::agent_neighbourhood(self->id)) {
    const std::string& terminal = other->stationed_terminal;
    // Whatever is not the caller's parent is labelled a child, which relies on the neighbourhood
    // holding only parent and children.
    lines.push_back(fmt::format("  {}: {} ({}) [{}]{}", other->id, other->name,
                                other->id == self->parent_id ? "parent" : "child", to_string(other->status),
                                terminal.empty() ? "" : fmt::format(" [stationed: {}]", terminal)));
  }
  // The first line is the caller itself, so a single line means that there were no neighbours.
  if (lines.size() == 1) lines.emplace_back("  (no parent, no children - you are alone in this tree)");
  return tool_ok(join(lines, "\n"));
}

// Renames only the caller; there is no argument for another agent's id.
ToolResult agent_rename(const Json& args, ToolCtx& ctx) {
  const std::string name = text_arg(args, "name");
  if (name.empty()) return missing_argument("name");
  if (ctx.agent_id.empty()) return tool_error("rename not available");
  const AgentPtr self = get_agent(ctx.agent_id);
  if (!self) return tool_error("no current agent to rename");
  if (is_primary(*self)) return tool_error("the primary agent cannot be renamed");
  return runtime::rename_agent(self->id, name) ? tool_ok("Renamed to " + name) : tool_error("rename failed");
}

ToolResult agent_remove(const Json& args, ToolCtx& ctx) {
  const std::string id = text_arg(args, "agent_id");
  if (id.empty()) return missing_argument("agent_id");
  if (caller_of(ctx).empty()) return tool_error("remove not available");
  if (id == runtime::primary_agent_id) return tool_error("the primary agent cannot be removed");
  const AgentPtr target = get_agent(id);
  if (!target) return not_found(id);
  const AgentPtr caller = get_agent(caller_of(ctx));
  if (!caller) return tool_error("caller agent not found");
  // Three callers pass: the target itself, its direct parent and a primary agent. If P is primary
  // with child A, and A has child B, then A may remove B, and P may too, but B may not remove A.
  if (caller != target && guarded(target->parent_id) != caller->id && !is_primary(*caller))
    return tool_error("you can only remove your own child agents or yourself");
  // Goes first because it finds the agent by id, which no longer works once the agent is
  // unregistered. Its answer is ignored, as the removal goes ahead either way.
  runtime::abort_agent(id);
  runtime::unregister_agent(id, /*delete_persisted=*/true);
  return tool_ok(fmt::format("Agent '{}' removed; its ID is now free for reuse", id));
}

}  // namespace

void register_roster_tools() {
  runtime::bind_tools("agent", {{"agent.station", agent_station},
                                {"agent.abort", agent_abort},
                                {"agent.hire", agent_hire},
                                {"agent.list", agent_list},
                                {"agent.rename", agent_rename},
                                {"agent.remove", agent_remove}});
}

}  // namespace qorvane::agents
