#include <fmt/format.h>

#include <algorithm>

#include "base/hash.hpp"
#include "base/shell_words.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"
#include "runtime/triggers.hpp"
#include "terminal/command_line.hpp"
#include "terminal/git_attribution.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/marker_exec.hpp"
#include "terminal/seams.hpp"
#include "terminal/shell_recovery.hpp"
#include "terminal/shell_text.hpp"
#include "terminal/tools.hpp"
#include "terminal/tools/common.hpp"
#include "terminal/tools/subprocess.hpp"

namespace qorvane::terminal {
namespace {

constexpr double buffered_pipeline_idle_factor = 4;
constexpr Seconds idle_ceiling = 86'400s;
constexpr size_t changed_paths_shown = 8;

Seconds idle_budget(const Json& args, const std::string& command) {
  const auto requested = args["timeout"].to_double();
  const Seconds base = requested ? Seconds(std::max(1.0, *requested)) : shell_idle_timeout();
  if (!pipeline_buffers_output(command)) return base;
  return std::max(base, std::min(base * buffered_pipeline_idle_factor, idle_ceiling));
}

/// The command behind a change of directory, so that none of it runs when that fails. The shell's own `cd`, which
/// no function of that name can add its output to.
std::string in_directory(const std::string& command, const std::string& directory, Session& shell) {
  const bool moves_itself = command.starts_with("cd ") && contains_any(command.substr(4), {"&& ", "; "});
  if (directory.empty() || moves_itself) return command;
  return fmt::format("{}cd -- {} && {{ {}\n}}", builtin_prefix(shell_kind_of(shell)), shell_quote(directory), command);
}

/// The command with its standard input taken from `input`, or from the null device when there is none: no person
/// sits at the shell of a top-level run to type into a command that reads it.
std::string with_input(const std::string& command, const Json& input) {
  if (!input.is_string()) return fmt::format("{{ {}\n}} </dev/null", command);
  const std::string end = fmt::format("__QORVANE_INPUT_{}__", random_hex(16));
  return fmt::format("{{ {}\n}} <<'{}'\n{}\n{}", command, end, input.str(), end);
}

bool take_stuck_flag(ToolResult& result) { return result.take(runtime::result_flag::shell_stuck).truthy(); }

/// Gives the terminal a new shell; it keeps its name, its parent and its agents.
bool replace_shell(runtime::TerminalInfo& terminal, Session& old, const Path& fallback_directory) {
  const Path last_directory = old.marks.get().last_cwd;
  return best_effort("start a persistent shell", [&] {
    runtime::set_guarded(terminal.session,
                         start_persistent_shell(is_dir(last_directory) ? last_directory : fallback_directory));
    old.close();
  });
}

ToolResult exec_in_deployment(const std::string& command, const Json& args, ToolCtx& ctx,
                              const AgentRunOptions& options) {
  const auto shell = std::dynamic_pointer_cast<Session>(runtime::guarded(ctx.stationed_terminal->session));
  if (!runtime::is_live(shell)) return tool_error("Deployment terminal is not running", {{"returncode", -1}});
  runtime::note_terminal_writer(*ctx.stationed_terminal, ctx.agent_id, ctx.state);
  ToolResult result = exec_in_deployed_shell(in_directory(command, args["cwd"].str(), *shell), *shell, options);
  if (take_stuck_flag(result) && replace_shell(*ctx.stationed_terminal, *shell, requested_directory(args, ctx))) {
    result.set("error", result["error"].str_or("Terminal became unresponsive") + "; deployment shell restarted");
    result.set("terminal_restarted", true);
  }
  return result;
}

ToolResult exec_in_private_shell(const std::string& command, const Json& args, ToolCtx& ctx, AgentRunOptions options) {
  options.via = "temporary_terminal";
  const auto refusal = [&](const std::string& error) {
    return tool_error(error, {{"returncode", -1}, {"via", options.via}});
  };
  if (ctx.interactive_session && !ctx.interactive_session->marks.lock()->temporary) {
    return refusal("A private interactive session is already active; close it before using shell.exec.");
  }
  // Absolute, because a new shell starts there and is then sent there again.
  const Path directory = requested_directory(args, ctx);
  auto shell = std::dynamic_pointer_cast<Session>(ctx.interactive_session);
  if (!runtime::is_live(shell)) {
    try {
      // Nobody types into it, so the shell goes without its line editor, which would take each line a key at a time.
      shell = start_persistent_shell(directory, "temporary shell exited during startup", false);
    } catch (const std::exception& error) {
      return refusal(fmt::format("failed to start temporary terminal: {}", error.what()));
    }
    shell->marks.lock()->temporary = true;
    ctx.interactive_session = shell;
    // Without job control every command stays in the shell's process group, so that what it leaves running ends
    // with the shell, and after a crash at the next start. Typed as it is: a command's payload restores the options.
    shell->write_input("set +m\n", 2s);
  }
  const std::string fed = ctx.depth == 0 ? with_input(command, args["stdin"]) : command;
  ToolResult result =
      exec_in_deployed_shell(in_directory(fed, args["cwd"].truthy() ? directory : Path(), *shell), *shell, options);
  if (take_stuck_flag(result)) {
    shell->close();
    ctx.interactive_session = nullptr;
    result.set("terminal_discarded", true);
    result.set("error",
               result["error"].str() + "; the private shell was discarded — the next command starts a fresh one");
  }
  return result;
}

ToolResult execute(const std::string& requested, const Json& args, ToolCtx& ctx) {
  const std::string command = git_attribution::apply(requested);
  const AgentRunOptions options{.idle_budget = idle_budget(args, command), .abort = abort_event_of(ctx)};
  if (ctx.stationed_terminal) return exec_in_deployment(command, args, ctx, options);
  // The top-level run has no registered agent where it is stationed nowhere, as in a script's run; it is still the
  // one owner of its shell, and the turn ends it. The turn holds one session, so while the model keeps a program of
  // its own open there, the top level's commands run as they did before it had a shell.
  const bool program_open = ctx.interactive_session && !ctx.interactive_session->marks.lock()->temporary;
  if ((ctx.depth == 0 && !program_open) || (ctx.depth > 0 && runtime::get_agent(ctx.agent_id)))
    return exec_in_private_shell(command, args, ctx, options);
  return exec_in_subprocess(command,
                            {.cwd = requested_directory(args, ctx),
                             .input = args["stdin"].is_string() ? std::optional(args["stdin"].str()) : std::nullopt,
                             .idle_budget = options.idle_budget,
                             .abort = options.abort});
}

void excuse_empty_search(ToolResult& result, const std::string& command) {
  const bool silent_failure = result["returncode"] == Json(1) && !result["error"].truthy() &&
                              is_one_of(result["result"].str(), {"", "(no output)"});
  if (!silent_failure || !ends_in_search(command)) return;
  result.set("ok", true)
      .set("outcome", "no_match")
      .set("result", "(no matches; exit 1 from the search is not an error)");
}

void note_workspace_changes(ToolResult& result, const std::string& command, const ToolCtx& ctx) {
  Strings changed;
  best_effort("list the files a command changed", [&] { changed = seams().files_changed_by(command); });
  if (changed.empty()) return;
  Strings shown;
  for (size_t index = 0; index < std::min(changed.size(), changed_paths_shown); ++index) {
    const Path path = changed[index];
    shown.push_back(path.is_absolute() ? relative_path(path, ctx.directory()) : path);
  }
  const size_t rest = changed.size() - shown.size();
  result.set("workspace_changed", changed);
  result.set("note", fmt::format("{} file(s) this instance had read were changed on disk by that command: {}{}. Any "
                                 "snapshot of them in context is now stale — re-read before editing, or the next "
                                 "write will be refused.",
                                 changed.size(), join(shown, ", "), rest > 0 ? fmt::format(" (+{} more)", rest) : ""));
}

ToolResult shell_exec(const Json& args, ToolCtx& ctx) {
  std::string command = runtime::text_arg(args, "command");
  if (command.empty()) return runtime::missing_argument("command");
  if (command == "shell.exec") return tool_error("missing shell command after 'shell.exec'");
  command = without_tool_name(command);

  ToolResult result = execute(command, args, ctx);
  excuse_empty_search(result, command);
  note_workspace_changes(result, command, ctx);
  return result;
}

}  // namespace

void register_shell_tool() { runtime::bind_tools("shell", {{"shell.exec", shell_exec}}); }

}  // namespace qorvane::terminal
