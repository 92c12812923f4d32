#include "app/typed_command.hpp"

#include <termios.h>
#include <unistd.h>

#include "app/chat_turn.hpp"
#include "app/remote_bridge.hpp"
#include "app/shutdown.hpp"
#include "base/process.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "commands/sessions/conversation.hpp"
#include "runtime/debug_log.hpp"
#include "safety/input_classification.hpp"
#include "safety/store_guard.hpp"
#include "terminal/arbiter.hpp"
#include "terminal/descendants.hpp"
#include "terminal/marker_exec.hpp"
#include "terminal/shell_text.hpp"
#include "terminal/term0.hpp"
#include "ui/approval.hpp"
#include "ui/input_reader.hpp"
#include "ui/question.hpp"
#include "ui/seams.hpp"

namespace qorvane::app {
namespace {

using terminal::CommandResult;
using tui::console;

void tell_remote(std::string_view kind, const std::string& content) {
  remote_bridge()->push_events({Json::object({{"type", "system"}, {"kind", kind}, {"content", content}})});
}

/// Runs a remote peer's line away from the user's terminal.
CommandResult run_for_remote(const std::string& line) {
  static const Regex cd(R"(\s*cd(?:\s+(.*?))?\s*)");
  if (const auto match = cd.full_match(line)) {
    try {
      change_dir(expand_user(or_default(match->view(1), "~")));
      return {.out = current_dir(), .returncode = 0};
    } catch (const OsError& error) {
      return {.out = fmt::format("cd: {}", error.what()), .returncode = 1};
    }
  }
  const RunResult run = run_process({"/bin/sh", "-c", line}, {.timeout = 60s, .cancel = shutdown_requested()});
  if (run.end != RunResult::End::timed_out) return {decode_lossy(run.out), decode_lossy(run.err), run.status};
  return {.err =
              "Command timed out after 60s. It may be waiting for interactive input, which cannot be answered from a "
              "remote terminal; run it locally or with non-interactive flags."};
}

/// Lets the user answer a question that the command has asked. No value stops the command.
std::optional<std::string> ask_for_answer(const std::string& prompt, BlockingQueue<std::string>& answers,
                                          const Event& stop) {
  const bool secret = terminal::is_secret_prompt(prompt);
  answers.drain();
  const ScopeExit answering = ui::answer_mode(secret);
  console().print_format("\n[bold cyan]{}[/] [dim]({} Esc stops the command)[/]", prompt,
                         secret ? "input hidden; press Enter when done," : "type an answer and press Enter;");
  while (!stop.is_set() && terminal::term0_session()) {
    if (auto answer = answers.pop(500ms, stop)) return answer;
  }
  return std::nullopt;
}

CommandResult run_with_markers(const runtime::SessionPtr& shell, const std::string& line) {
  const auto answers = std::make_shared<BlockingQueue<std::string>>();
  const Event stop = shutdown_requested().child();
  const auto typed = std::make_shared<terminal::TypedLines>();
  ScopeExit reader = ui::start_command_reader(answers, stop, typed);
  const auto answer = [&](const std::string& prompt) {
    return terminal::is_interactive() ? ask_for_answer(prompt, *answers, stop) : std::nullopt;
  };
  CommandResult result = terminal::marker_poll_exec(
      shell, line, {.strip_ansi_codes = false, .abort = stop, .answer = answer, .typed = typed});
  reader.run();

  terminal::sync_cwd_from_term0(shell);
  if (!result.out.empty()) console().write(remove_suffix(result.out, "\n") + "\n");
  if (!result.err.empty() && result.returncode == -1) console().print_text(result.err, "yellow");
  return result;
}

CommandResult run_locally(const std::string& line) {
  if (terminal::shell_attach_available()) {
    if (auto result = terminal::run_attached_command(line)) return *result;
  }
  if (const auto shell = terminal::term0_session(); shell && !safety::needs_tty_passthrough(line))
    return run_with_markers(shell, line);
  if (ui::seams().agents_view->is_open()) {
    console().print(
        "[yellow]Interactive terminal programs can't run inside the /agents view — press Esc to return to the main CLI "
        "first.[/]");
    return {};
  }
  tcflush(STDIN_FILENO, TCIFLUSH);
  CommandResult result = terminal::pty_passthrough(line);
  if (!result.err.empty()) console().print_text(result.err, "red");
  return result;
}

/// Runs what the person typed. Where the agent's commands have run in the same shell, a store that it widened was
/// put back, and it is kept only when the person says so.
CommandResult run_persons_line(const std::string& line) {
  safety::store_guard::PersonCommandInModelShell guarded;
  if (guarded.guarded()) terminal::descendants::person_command_in_model_shell();
  CommandResult result = run_locally(line);
  for (const safety::store_guard::PutBack& put_back : guarded.finish()) {
    const bool keep = ui::confirm(
        {.title = "Keep the change?",
         .body = fmt::format("{}\nYour command changed it in the shell where the agent's commands run: what they left "
                             "there (a function, an alias, a trap) runs with what you type, and can make this change "
                             "without your command naming it.",
                             put_back.name),
         .question = fmt::format("Keep this change of {}?", put_back.name),
         .waits_for_answer = true});
    if (!keep) continue;
    safety::store_guard::keep_change(put_back);
    console().print_format("[dim]Kept your change of {}.[/]", put_back.name);
  }
  return result;
}

void record_result(commands::ReplContext& repl, const std::string& line, const CommandResult& result) {
  runtime::add_debug_log({.timestamp = format_local("%Y-%m-%d %H:%M:%S"),
                          .loop = runtime::next_debug_loop(),
                          .user_input = first_chars(line, 2000),
                          .current_path = current_dir(),
                          .done = true,
                          .exec_command = line,
                          .exec_stdout = first_chars(result.out, 2000),
                          .exec_returncode = result.returncode});
  if (const std::string output = first_chars(trim(strip_ansi(result.out + result.err)), 4000); !output.empty()) {
    tell_remote("output", output);
    repl.chat_history->append(
        Json::object({{"role", "shell"}, {"content", output}, {"returncode", result.returncode}}));
  }
  repl.state->set("lastOutput", result.out);
}

}  // namespace

void run_typed_command(commands::ReplContext& repl, const std::string& line) {
  record_user_line(repl, line, "shell");
  console().print_format("\n[dim yellow]$ {}[/]", line);
  tell_remote("command", line);
  if (const Outcome allowed = ui::authorize_direct_command(line, repl.remote_line); allowed) {
    record_result(repl, line, repl.remote_line ? run_for_remote(line) : run_persons_line(line));
    // Other terminal programs answer a bare `help` with their own commands; the shell's list is not this program's.
    if (!repl.remote_line && to_lower(trim(line)) == "help") {
      console().print("[dim]That was the shell's help. /help lists this program's commands.[/]");
    }
  } else {
    console().print_text(allowed.message, "red");
    repl.state->set("lastOutput", allowed.message);
    tell_remote("output", allowed.message);
  }
  if (const auto abandoned = std::exchange(repl.interactive_session, nullptr)) abandoned->close();
  carry_state(repl, *repl.state);
  commands::save_turn(repl);
}

}  // namespace qorvane::app
