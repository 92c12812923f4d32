#include "terminal/marker_exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

#include "base/hash.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/tool.hpp"
#include "terminal/attach.hpp"
#include "terminal/command_line.hpp"
#include "terminal/idle_shells.hpp"
#include "terminal/marker_run.hpp"
#include "terminal/shell_payload.hpp"
#include "terminal/shell_recovery.hpp"

namespace qorvane::terminal {
namespace {

using Stop = MarkerRun::Stop;

constexpr Seconds factory_idle_timeout = 120s;
constexpr int interrupted_status = 128 + SIGINT;
/// The time that an interrupted command has to end, and the shell to draw its prompt.
constexpr Seconds interrupt_grace = 2s;
constexpr std::string_view stuck_reason =
    "a previous command is still running or an interactive program is holding the shell";
constexpr std::string_view recovered_note = "; foreground process stopped, terminal recovered";

int64_t whole(Seconds duration) { return static_cast<int64_t>(duration.count()); }

bool is_at_prompt(Session& shell) { return !shell.marks.get().dirty || recover_stuck_shell(shell); }

Json unfinished(const std::string& error, const std::string& output = {}) {
  return runtime::tool_error(error, {{"result", output}, {"returncode", -1}});
}

Json stuck_result() {
  return unfinished(
             fmt::format("Terminal is stuck: {}. Interrupt it in the terminal, or wait and retry.", stuck_reason))
      .set(runtime::result_flag::shell_stuck, true);
}

Json with_recovery(Json result, bool recovered) {
  result.set("terminal_recovered", recovered);
  if (!recovered) result.set(runtime::result_flag::shell_stuck, true);
  return result;
}

Json finished_result(const MarkerRun& run, Session& shell) {
  const int status = run.returncode().value_or(-1);
  // The terminal, not the command, put the carriage returns there.
  std::string output = replace_all(run.output(), "\r\n", "\n");
  Json result = Json::object({{"ok", status == 0}});
  result.set("result", output.empty() ? "(no output)" : std::move(output)).set("returncode", status);
  // What a shell reports for a command that SIGINT ended; without a word, an interrupted command reads as done.
  if (status == interrupted_status) result.set("error", "Command was interrupted (SIGINT)");
  const std::string directory = is_dir(run.cwd()) ? run.cwd() : "";
  if (!directory.empty()) result.set("cwd", directory);
  mark_clean(shell, directory);
  return result;
}

/// The output of a command whose line the shell dropped, without the prompt that the shell drew again. The shell is
/// asked for a prompt of its own when the one before the command shows no beginning.
std::string before_prompt(MarkerRun& run, Session& shell) {
  run.freeze();
  std::optional<size_t> breaks = run.prompt_breaks();
  if (!breaks) breaks = fresh_prompt_breaks(shell);
  return run.output_before_prompt(breaks.value_or(0));
}

/// What the command printed before it was stopped, and on its way out, is its result all the same. A command that ends
/// on the interrupt has its status; one whose line the shell dropped leaves the shell at its prompt; one still running
/// after the grace leaves the shell to be recovered before the next command.
Json aborted_result(MarkerRun& run, Session& shell) {
  run.interrupt();
  switch (run.settle(interrupt_grace)) {
    case Stop::finished: {
      Json result = finished_result(run, shell);
      return result.set("ok", false)
          .set("error", fmt::format("Command aborted: cancelled by the user while it ran; it ended with status {}",
                                    result["returncode"].to_int().value_or(-1)));
    }
    case Stop::abandoned:
      mark_clean(shell);
      return unfinished(std::string(cancelled_by_user), before_prompt(run, shell));
    default:
      break;
  }
  {
    const auto marks = shell.marks.lock();
    marks->dirty = marks->interrupted = true;
  }
  // Where nothing shows whether the shell is back, what came after the interrupt may be its prompt.
  const std::string output = shell.master_fd() < 0 ? run.output_at_interrupt() : run.output();
  return unfinished(std::string(cancelled_by_user), replace_all(output, "\r\n", "\n"));
}

constexpr std::string_view untold_reason =
    "the shell took the command line and is back at its prompt without having told that the command began or ended: "
    "a command changed what the shell tells them with (its builtins, functions, options or traps)";
/// What else a shell found so is: the next command would fare no better.
constexpr std::string_view untold_for_good = ", and it can tell nothing of the commands after it either";

/// The shell is of no further use: the stuck flag has it replaced.
Json untold_result(MarkerRun& run, Session& shell) {
  mark_untold(shell);
  // A shell that tells nothing would not answer a probe either.
  run.freeze();
  return unfinished(
             fmt::format("Unknown whether the command ran, and with what status: {}{}", untold_reason, untold_for_good),
             run.output_before_prompt(run.prompt_breaks().value_or(0)))
      .set(runtime::result_flag::shell_stuck, true);
}

/// A shell drops the rest of the line when it is interrupted itself; one that a trap keeps from running anything of
/// the line after the command looks the same, but answers nothing after it either.
Json abandoned_result(MarkerRun& run, Session& shell) {
  run.freeze();
  if (!answers(shell)) return untold_result(run, shell);
  mark_clean(shell);
  return unfinished(
      "The shell dropped the rest of the command line before it finished: the shell itself was interrupted (a "
      "signal to the shell, such as kill -INT $$). The terminal is back at its prompt.",
      before_prompt(run, shell));
}

constexpr std::string_view reread_reason =
    "the rest of the command did not run: bash took what it would read next from its terminal for more of the "
    "command's text. In bash, `set +o emacs` or `set +o vi` inside an `eval` of more than one line (or in a function "
    "that such an eval calls) swaps the rest of that eval's text for the terminal, even with the editor already off. "
    "Put those lines in a script or a function rather than an eval's text, or turn the editor off in a command of its "
    "own";

/// Stops the shell reading its terminal as the command's text: the interrupt unwinds the command, and the shell is
/// back at its prompt. The outcome says how it stands then, for the reason to end with.
std::string_view stop_rereading(MarkerRun& run, Session& shell) {
  // Where the command's input is no terminal, the shell may have read its end and exited already.
  if (shell.is_alive()) {
    run.interrupt();
    const Stop stop = run.settle(interrupt_grace);
    run.freeze();
    if (stop == Stop::abandoned && answers(shell)) {
      mark_clean(shell);
      return "; the command was interrupted, and the terminal is back at its prompt";
    }
    mark_dirty(shell);
  }
  return shell.is_alive() ? "; the command was interrupted, and the terminal is still busy" : "; the shell exited";
}

Json reread_result(MarkerRun& run, Session& shell) {
  const std::string output = replace_all(run.output(), "\r\n", "\n");
  const std::string_view outcome = stop_rereading(run, shell);
  Json result = unfinished(fmt::format("Command cut short: {}{}", reread_reason, outcome), output);
  if (shell.marks.get().dirty || !shell.is_alive()) result.set(runtime::result_flag::shell_stuck, true);
  return result;
}

constexpr std::string_view replaced_reason =
    "the shell replaced itself with a new one (`exec`), which waits at its own prompt: how the command ended is "
    "unknown, and the commands after it run in the new shell, which starts afresh: none of the old one's functions, "
    "aliases or options, and of its variables only those it was handed";

Json replaced_result(MarkerRun& run, Session& shell) {
  run.freeze();
  mark_clean(shell, shell_directory(shell));
  // What the new shell drew last is its prompt, which it draws as the old one did.
  return unfinished(fmt::format("Command ended: {}.", replaced_reason),
                    run.output_before_prompt(run.prompt_breaks().value_or(0)));
}

constexpr std::string_view untold_before =
    "Not run: the shell can tell nothing of its commands, since one changed what it tells them with (its builtins, "
    "functions, options or traps)";

Json prompt_result(const MarkerRun& run, Session& shell) {
  const std::string prompt = run.prompt();
  // A read of the shell's own may show no prompt at all.
  const std::string asked = prompt.empty() ? "the shell reads a line for the command and shows no prompt" : prompt;
  Json result = unfinished(
      fmt::format("Command is waiting for interactive input: {} (waiting on stdin). Rerun with non-interactive flags "
                  "(e.g. DEBIAN_FRONTEND=noninteractive, yes | ..., --yes), or feed the answer via stdin.",
                  asked),
      run.output());
  result.set("waiting_for_input", true).set("prompt", prompt);
  return with_recovery(std::move(result), recover_stuck_shell(shell));
}

Json silent_result(const MarkerRun& run, Session& shell, const std::string& command) {
  const std::string output = run.output();
  std::string error =
      fmt::format("Command produced no output for {}s (ran {}s)", whole(run.silence()), whole(run.elapsed()));
  const bool recovered = recover_stuck_shell(shell);
  error += recovered ? recovered_note
                     : "; the terminal is still busy — the command may be long-running or waiting on interactive input";
  return with_recovery(unfinished(error + "." + buffered_pipeline_hint(command), output), recovered);
}

bool& runner_mark(runtime::ShellMarks& marks, bool agent) { return agent ? marks.agent_runner : marks.user_runner; }

/// Types the command for the runner that the shell keeps, defining it first when the shell has none yet. A shell
/// that has lost it (a user's `exec bash`) runs nothing and has it defined on the line that follows.
template <class Wait>
auto run_through_runner(Session& shell, const PayloadOptions& options, const Markers& markers, Wait wait) {
  bool defined = runner_mark(*shell.marks.lock(), options.agent_automation);
  while (true) {
    MarkerRun run(shell, markers);
    PayloadOptions payload = options;
    payload.runner_defined = defined;
    payload.prompt_mark = shell.prompt_mark();
    auto outcome = wait(run, payload);
    if (run.returncode() != runner_missing_status) {
      if (run.returncode()) runner_mark(*shell.marks.lock(), options.agent_automation) = true;
      return outcome;
    }
    runner_mark(*shell.marks.lock(), options.agent_automation) = false;
    if (!std::exchange(defined, false)) return outcome;
  }
}

Json run_agent_command(const std::string& command, Session& shell, const AgentRunOptions& options) {
  const std::lock_guard lock(shell.command_lock);
  if (is_busy(shell)) {
    return unfinished(fmt::format(
        "The terminal is running a command the user detached from ({}); it is not free until that finishes or the "
        "user stops it.",
        detached_command(shell).value_or("a command")));
  }
  if (shell.marks.get().untold) {
    return unfinished(std::string(untold_before)).set(runtime::result_flag::shell_stuck, true);
  }
  if (!is_at_prompt(shell)) return stuck_result();
  if (options.abort.is_set()) return unfinished(std::string(not_run_cancelled));
  idle_shells::note_model_command(shell.pid());

  // Sixty-four random bits, which no output comes upon by chance nor any command guesses; the line types them thrice,
  // and the shell's editor takes each character on its own.
  const std::string id = random_hex(16);
  const Markers markers = command_markers(id, true);
  return run_through_runner(shell, {.shell = shell_kind_of(shell)}, markers, [&](MarkerRun& run, const auto& payload) {
    if (!run.type(shell_payload_for_pty(command, id, payload)) && shell.is_alive()) {
      mark_dirty(shell);
      return stuck_result();
    }
    const Seconds idle_budget = std::max<Seconds>(1s, options.idle_budget);
    switch (run.wait(idle_budget, options.abort, MarkerRun::Prompts::questions_and_reads)) {
      case Stop::finished:
        // What the shell runs after the command is part of the call, whatever its end marker said, and has the
        // command's own patience.
        run.wait_until_back(idle_budget);
        if (run.returncode() == runner_missing_status)
          return unfinished("The shell could not define the function that runs commands", run.output());
        return finished_result(run, shell);
      case Stop::aborted:
        return aborted_result(run, shell);
      case Stop::prompt:
        return prompt_result(run, shell);
      case Stop::silent:
        return silent_result(run, shell, command);
      case Stop::abandoned:
        return abandoned_result(run, shell);
      case Stop::untold:
        return untold_result(run, shell);
      case Stop::reread:
        return reread_result(run, shell);
      case Stop::replaced:
        return replaced_result(run, shell);
      case Stop::shell_gone:
      case Stop::typed:  // nobody types to an agent's command
        break;
    }
    return unfinished("Deployment terminal exited", run.output());
  });
}

/// Waits for the command, passing it what the user types and its prompts to the user. A declined prompt counts as an
/// abort.
Stop wait_answering(MarkerRun& run, const UserRunOptions& options) {
  while (true) {
    const auto prompts = options.answer ? MarkerRun::Prompts::questions : MarkerRun::Prompts::ignored;
    const Stop stop = run.wait(options.idle_budget, options.abort, prompts,
                               options.typed ? std::optional(options.typed->ready()) : std::nullopt);
    if (stop == Stop::typed) {
      for (const std::string& line : options.typed->take()) run.answer(line);
      continue;
    }
    if (stop != Stop::prompt) return stop;
    std::optional<std::string> reply;
    best_effort("answer a command's prompt", [&] { reply = options.answer(run.prompt()); });
    if (!reply) return Stop::aborted;
    run.answer(*reply);
  }
}

}  // namespace

void TypedLines::push(std::string line) {
  lines_.lock()->push_back(std::move(line));
  ready_.set();
}

Strings TypedLines::take() {
  const auto lines = lines_.lock();
  ready_.clear();
  return std::exchange(*lines, {});
}

Seconds shell_idle_timeout() {
  const Seconds configured = foundation::config_seconds("shell_idle_timeout");
  return configured > 0s ? configured : factory_idle_timeout;
}

Json exec_in_deployed_shell(const std::string& command, Session& shell, const AgentRunOptions& options) {
  Json result = run_agent_command(command, shell, options);
  result.set("via", options.via);
  return result;
}

CommandResult marker_poll_exec(const runtime::SessionPtr& session, const std::string& command,
                               const UserRunOptions& options) {
  const auto shell = std::dynamic_pointer_cast<Session>(session);
  if (!runtime::is_live(shell)) return {.err = "session not alive"};
  const std::lock_guard lock(shell->command_lock);
  if (is_busy(*shell)) return {.err = busy_message(*shell)};
  if (shell->marks.get().untold) return {.err = fmt::format("{}; it is replaced by a new one", untold_before)};
  if (!is_at_prompt(*shell)) return {.err = fmt::format("terminal is stuck: {}", stuck_reason)};

  const std::string id = random_hex(8);
  const Markers markers = command_markers(id, false);
  const PayloadOptions payload{
      .shell = shell_kind_of(*shell), .agent_automation = false, .drop_unread = options.typed != nullptr};
  return run_through_runner(*shell, payload, markers, [&](MarkerRun& run, const PayloadOptions& payload) {
    const bool typed = run.type(shell_payload_for_pty(command, id, payload));
    const Stop stop = typed ? wait_answering(run, options) : Stop::silent;
    if (stop == Stop::finished) run.wait_until_back(options.idle_budget);

    CommandResult result{.out = run.output(), .returncode = run.returncode().value_or(-1)};
    if (options.strip_ansi_codes) result.out = strip_ansi(result.out);
    if (result.returncode == runner_missing_status) {
      result = {.out = result.out, .err = "the shell could not define the function that runs commands"};
    } else if (result.returncode >= 0) {
      mark_clean(*shell);
    } else if (stop == Stop::replaced) {
      run.freeze();
      result.out = run.output_before_prompt(run.prompt_breaks().value_or(0));
      if (options.strip_ansi_codes) result.out = strip_ansi(result.out);
      mark_clean(*shell, shell_directory(*shell));
      result.err = std::string(replaced_reason);
    } else if (stop == Stop::reread) {
      result.err = fmt::format("{}{}", reread_reason, stop_rereading(run, *shell));
    } else if (stop == Stop::abandoned || stop == Stop::untold) {
      run.freeze();
      if (stop == Stop::abandoned && answers(*shell)) {
        mark_clean(*shell);
        result.err = "the shell dropped the rest of the line: the shell itself was interrupted";
      } else {
        mark_untold(*shell);
        result.err = fmt::format("{}{}; it is replaced by a new one", untold_reason, untold_for_good);
      }
    } else if (shell->is_alive()) {
      result.err = stop == Stop::aborted
                       ? fmt::format("interrupted after {}s", whole(run.elapsed()))
                       : fmt::format("no output for {}s (ran {}s)", whole(run.silence()), whole(run.elapsed()));
      result.err += recover_stuck_shell(*shell) ? recovered_note : "; terminal still busy";
    }
    return result;
  });
}

}  // namespace qorvane::terminal
