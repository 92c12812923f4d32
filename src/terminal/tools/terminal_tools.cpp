#include <fmt/format.h>

#include "base/lenient_json.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "runtime/tool_registry.hpp"
#include "runtime/triggers.hpp"
#include "terminal/git_attribution.hpp"
#include "terminal/sub_terminal.hpp"
#include "terminal/tools/terminal_io.hpp"

namespace qorvane::terminal {
namespace {

using runtime::text_arg;

/// How long a new terminal is watched for ending at once.
constexpr Seconds instance_start_wait = 150ms;
constexpr Seconds job_start_wait = 200ms;

/// A handler for a tool whose `name` must be an existing terminal.
runtime::ToolHandler on_terminal(ToolResult (*handler)(const NamedTerminal&, const Json&, ToolCtx&)) {
  return [handler](const Json& args, ToolCtx& ctx) {
    const std::string name = text_arg(args, "name");
    if (name.empty()) return runtime::missing_argument("name");
    const runtime::TerminalPtr record = runtime::get_terminal(name);
    if (!record) return terminal_not_found(name);
    return handler({name, record, runtime::guarded(record->session)}, args, ctx);
  };
}

/// Removes an ended terminal of that name. False when one that lives, or may come back, has it.
bool make_room_for(const std::string& name) {
  if (const runtime::SessionPtr session = runtime::terminal_session(name); session && !session->has_ended())
    return false;
  runtime::unregister_terminal(name);
  return true;
}

std::string parent_for(const ToolCtx& ctx) {
  const runtime::AgentPtr agent = runtime::get_agent(ctx.agent_id);
  return or_default(agent ? runtime::agent_deployment_terminal(agent) : "", runtime::root_terminal);
}

/// Checked before anything starts: a command that the registry then refused would already have run.
std::optional<ToolResult> missing_parent(const std::string& name, const std::string& parent) {
  if (runtime::is_live(runtime::terminal_session(parent))) return std::nullopt;
  return tool_error(
      fmt::format("could not register terminal '{}': its parent terminal '{}' is not running{}", name, parent,
                  parent == runtime::root_terminal ? " (a run with -e has none); use shell.exec instead" : ""));
}

Strings caller_of(const ToolCtx& ctx) { return ctx.agent_id.empty() ? Strings{} : Strings{ctx.agent_id}; }

/// The failure to return when the registry refuses the terminal, whose session is then closed.
std::optional<ToolResult> try_register(const runtime::TerminalOptions& options) {
  try {
    runtime::register_terminal(options);
    return std::nullopt;
  } catch (const std::exception& error) {
    options.session->close();
    return tool_error(fmt::format("could not register terminal '{}': {}", options.name, error.what()));
  }
}

ToolResult terminal_create(const Json& args, ToolCtx& ctx) {
  const std::string name = text_arg(args, "name");
  if (name.empty()) return runtime::missing_argument("name");
  if (!make_room_for(name)) return tool_error(fmt::format("terminal '{}' already exists", name));

  const std::string parent = parent_for(ctx);
  if (auto refusal = missing_parent(name, parent)) return *refusal;
  const SessionPtr session = start_sub_terminal(
      build_connected_subterminal_cmd({.terminal_name = name, .parent_terminal = parent, .depth = ctx.depth + 1}));
  session->wait_for_end(instance_start_wait, {});
  if (!session->is_alive()) {
    session->close();
    return tool_error(fmt::format("failed to start terminal '{}'", name));
  }
  return try_register({.session = session,
                       .command = "qorvane-cli",
                       .depth = ctx.depth,
                       .name = name,
                       .parent_terminal = parent})
      .value_or(tool_ok("Created sub-terminal " + name, {{"terminal", name}}));
}

ToolResult terminal_exec(const Json& args, ToolCtx& ctx) {
  const std::string name = text_arg(args, "name");
  if (name.empty()) return runtime::missing_argument("name");
  const std::string command = git_attribution::apply(text_arg(args, "command"));
  if (command.empty()) return runtime::missing_argument("command");
  if (!make_room_for(name)) {
    return tool_error(fmt::format("terminal '{}' already exists and is alive; terminate it first", name));
  }

  const std::string parent = parent_for(ctx);
  if (auto refusal = missing_parent(name, parent)) return *refusal;
  const std::string trigger = text_arg(args, "trigger");
  const SessionPtr session = start_sub_terminal(command);
  session->wait_for_end(job_start_wait, {});
  const auto refusal = try_register({.session = session,
                                     .command = command,
                                     .depth = ctx.depth,
                                     .name = name,
                                     .trigger = trigger,
                                     .trigger_agent_ids = trigger.empty() ? Strings{} : caller_of(ctx),
                                     .parent_terminal = parent,
                                     .retain_completed = true});
  if (refusal) return *refusal;
  if (const runtime::TerminalPtr record = runtime::get_terminal(name))
    runtime::note_terminal_writer(*record, ctx.agent_id, ctx.state);

  const bool alive = session->is_alive();
  std::string summary = alive ? fmt::format("Started sub-terminal '{}': {}", name, command)
                              : fmt::format("Sub-terminal '{}' completed: {}", name, command);
  if (!trigger.empty())
    summary += fmt::format("\nTrigger active — pattern '{}' will push events to your inbox.", trigger);
  ToolResult result = tool_ok(
      summary,
      {{"terminal", name}, {"status", alive ? "running" : "completed"}, {"completed", !alive}, {"alive", alive}});
  if (!alive && session->returncode() >= 0) result.set("returncode", session->returncode());
  return result;
}

ToolResult terminal_terminate(const Json& args, ToolCtx& /*ctx*/) {
  const std::string name = text_arg(args, "name");
  if (name.empty()) return runtime::missing_argument("name");
  if (name == runtime::root_terminal) return tool_error("term0 is owned by the current CLI; exit the CLI to close it");
  if (!runtime::unregister_terminal(name)) return terminal_not_found(name);
  return tool_ok(fmt::format("Terminated {}, its child terminals, and deployed agents", name));
}

std::string status_of(const runtime::TerminalInfo& terminal) {
  if (runtime::is_live(terminal.session)) return "running";
  if (!terminal.retain_completed) return "dead";
  const int code = terminal.returncode.value_or(terminal.session ? terminal.session->returncode() : -1);
  return "completed, exit " + (code >= 0 ? std::to_string(code) : "unknown");
}

ToolResult terminal_list(const Json& /*args*/, ToolCtx& /*ctx*/) {
  Strings lines;
  for (const runtime::TerminalPtr& record : runtime::get_all_terminals()) {
    const runtime::TerminalInfo terminal = runtime::guarded(*record);
    std::string line = fmt::format("  {} ({}) [{}]", terminal.name, terminal.command, status_of(terminal));
    line += terminal.parent_terminal.empty() ? " [root]" : fmt::format(" [parent: {}]", terminal.parent_terminal);
    if (!terminal.stationed_agent_id.empty()) line += fmt::format(" [stationed: {}]", terminal.stationed_agent_id);
    if (!terminal.trigger_pattern.empty()) line += fmt::format(" [trigger: '{}']", terminal.trigger_pattern);
    lines.push_back(std::move(line));
  }
  return tool_ok(or_default(join(lines, "\n"), "(no terminals)"));
}

Strings watchers_of(const Json& requested, const ToolCtx& ctx) {
  if (!requested.is_array()) return is_blank(requested.str()) ? caller_of(ctx) : Strings{trim(requested.str())};
  return present_texts(requested.items());
}

ToolResult terminal_watch(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx) {
  const std::string pattern = text_arg(args, "pattern");
  const Strings targets = watchers_of(args["agent_ids"], ctx);
  // A match wakes an idle employee, which then works with its own tools.
  for (const std::string& target : pattern.empty() ? Strings{} : targets) {
    if (const Outcome allowed = runtime::seams().check_may_direct(*ctx.state, ctx.agent_id, target); !allowed)
      return tool_error(fmt::format("cannot set a trigger that notifies agent '{}': {}", target, allowed.message));
  }
  if (!runtime::set_terminal_trigger(terminal.name, pattern, targets)) return terminal_not_found(terminal.name);
  if (pattern.empty()) return tool_ok(fmt::format("Trigger cleared on '{}'", terminal.name));
  std::string set = fmt::format("Trigger set on '{}': '{}' -> [{}]", terminal.name, pattern,
                                or_default(join(targets, ", "), "(none)"));
  for (const std::string& target : targets) {
    if (const Outcome wakes = runtime::check_writers_may_wake(*terminal.record, target); !wakes)
      set += fmt::format("\nIt will not wake agent '{}': {}.", target, wakes.message);
  }
  return tool_ok(set);
}

}  // namespace

void register_named_terminal_tools() {
  runtime::bind_tools("terminal", {{"terminal.send", on_terminal(terminal_send)},
                                   {"terminal.read", on_terminal(terminal_read)},
                                   {"terminal.scroll", on_terminal(terminal_scroll)},
                                   {"terminal.wait", on_terminal(terminal_wait)},
                                   {"terminal.watch", on_terminal(terminal_watch)},
                                   {"terminal.create", terminal_create},
                                   {"terminal.exec", terminal_exec},
                                   {"terminal.terminate", terminal_terminate},
                                   {"terminal.list", terminal_list}});
}

}  // namespace qorvane::terminal
