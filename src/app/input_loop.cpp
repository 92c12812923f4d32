#include "app/input_loop.hpp"

#include "app/chat_turn.hpp"
#include "app/remote_bridge.hpp"
#include "app/shutdown.hpp"
#include "app/typed_command.hpp"
#include "base/process.hpp"
#include "commands/dispatcher.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/injected_input.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/ui_hub.hpp"
#include "safety/input_classification.hpp"
#include "safety/private_lines.hpp"
#include "safety/secret_guard.hpp"
#include "safety/store_guard.hpp"
#include "terminal/descendants.hpp"
#include "terminal/term0.hpp"
#include "tui/fit.hpp"
#include "ui/habits.hpp"
#include "ui/plain_input.hpp"
#include "ui/prompt/prompt.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::app {
namespace {

using commands::ReplContext;
using runtime::InjectedInput;
using tui::console;

struct Input : InjectedInput {
  bool injected = false;

  bool is_dialogue() const { return kind == Kind::dialogue; }
  /// A line that starts with the path of a program is for the shell.
  bool is_slash_command() const {
    return !is_dialogue() && trim_view(text).starts_with('/') && !which(safety::extract_first_word(text));
  }
};

ui::PlainLine simple_prompt(const Path& directory, const Event& wake) {
  ui::flush_deferred_notices();
  if (const std::string notice = ui::pending_prompt_notice().exchange(""); !notice.empty()) {
    console().print_text(notice, "dim");
  }
  console().write(tui::sanitize(directory.native()) + "\n$ ");
  ui::PlainLine line = ui::read_plain_line(wake);
  if (line.end == ui::PlainLine::End::cancelled) console().write("\n");
  return line;
}

/// The next line; an empty one when the wait was ended for another reason.
Input get_input(const Options& options, const Path& directory) {
  auto& queue = runtime::injected_inputs();
  const bool covered = ui::seams().agents_view->is_open();
  if (auto injected = queue.pop(covered ? 250ms : 0ms, shutdown_requested())) return {std::move(*injected), true};
  if (covered) return {};

  const Event wake = Event::any_of({queue.ready(), shutdown_requested()});
  const bool plain = options.simple_prompt || !console().is_terminal();
  const ui::PlainLine line = plain ? simple_prompt(directory, wake) : ui::read_prompt(directory, wake);
  if (line.end == ui::PlainLine::End::closed) request_shutdown();
  return {{.text = line.text}};
}

/// Held while what the person typed runs: a change of a guarded store that it makes is theirs, and what
/// it leaves running stays when the program ends.
struct PersonsCommand {
  safety::store_guard::PersonCommand stores;
  terminal::descendants::PersonCommand processes;
};

/// True when the run must end.
bool dispatch(const Input& input, ReplContext& repl) {
  const std::string word = to_lower(split_words(input.text, 1).front());
  if (input.injected && word == "/private") {
    console().print("[yellow]/private is only available from the local owner terminal.[/]");
  } else if (input.injected && word == "/password") {
    console().print(
        "[yellow]/password can only be opened from the local terminal; remote and injected entry is disabled by "
        "design.[/]");
  } else {
    const auto persons = input.injected ? nullptr : std::make_unique<PersonsCommand>();
    return commands::handle_meta_command(input.text, repl);
  }
  return false;
}

void queue_for_busy_agent(const runtime::AgentPtr& agent, const std::string& line) {
  Outcome queued = Outcome::failure("");
  if (runtime::guarded(agent->role) == runtime::AgentRole::primary) {
    queued = runtime::queue_primary_message(agent->id, line);
  } else if (agent->message_queue->push(line)) {
    queued = Outcome::success(fmt::format("Queued for {}.", or_default(runtime::guarded(agent->name), agent->id)));
  }
  console().print_text(queued ? queued.message : "Could not queue input.", "dim");
  if (!queued) return;
  runtime::ui_hub().emit({.event_type = "user_message",
                          .agent_id = agent->id,
                          .terminal_name = runtime::agent_scope_terminal(agent),
                          .summary = line,
                          .detail = line,
                          .status = "queued"});
}

/// A line that other terminal programs take for leaving, saving or help is meant for the program, not for the
/// model: says what to type instead, and sends nothing.
bool answers_habit(const Input& input, const ReplContext& repl) {
  if (input.injected || input.is_dialogue()) return false;
  const auto answer =
      ui::habit_answer(input.text, repl.depth > 0 ? ui::HabitPlace::nested_prompt : ui::HabitPlace::prompt);
  if (answer) console().print_text(*answer, "dim");
  return answer.has_value();
}

/// Routes a line that is no slash command.
void route_text(const Input& input, ReplContext& repl) {
  const runtime::AgentPtr agent = runtime::get_current_agent();
  if (agent && runtime::is_working(runtime::guarded(agent->status))) return queue_for_busy_agent(agent, input.text);
  const bool typed = !input.injected && (runtime::is_live(repl.interactive_session) ||
                                         (!input.is_dialogue() && safety::is_system_command(input.text)));
  const auto persons = typed ? std::make_unique<PersonsCommand>() : nullptr;
  if (runtime::is_live(repl.interactive_session)) return send_to_program(repl, input.text);
  if (!input.is_dialogue() && safety::is_system_command(input.text)) return run_typed_command(repl, input.text);
  if (answers_habit(input, repl)) return;
  *input.answer = run_chat_turn(repl, input.text);
}

/// Another runner may have left a program on the primary agent.
void adopt_primary_session(ReplContext& repl) {
  const auto lock = runtime::lock_registry();
  const runtime::AgentPtr agent = runtime::get_current_agent();
  if (agent && agent->role == runtime::AgentRole::primary && !runtime::is_working(agent->status)) {
    repl.interactive_session = agent->runtime_session;
  }
}

/// True when the run must end.
bool route(const Input& input, ReplContext& repl) {
  const bool gated = !input.is_slash_command() && !safety::carries_model_key(input.text);
  if (const std::string refusal = gated ? safety::input_error(input.text) : ""; !refusal.empty()) {
    console().print_text(refusal, "yellow");
    *input.answer = Outcome::failure(refusal);
    return false;
  }
  adopt_primary_session(repl);
  repl.remote_line = input.injected && !remote_bridge()->agent_id().empty();
  if (input.is_slash_command()) return dispatch(input, repl);
  try {
    route_text(input, repl);
  } catch (const std::exception& error) {
    console().print_text(describe(error), "red");
    *input.answer = Outcome::failure(describe(error));
  }
  return false;
}

}  // namespace

void run_input_loop(const Options& options, ReplContext& repl, const std::function<void()>& before_first_line) {
  bool first = true;
  while (!shutdown_requested().is_set()) {
    publish_conversation(repl);
    const Input input = get_input(options, terminal::maintain_term0());
    const ScopeExit finished([&] { input.done.set(); });
    if (is_blank(input.text)) continue;
    if (std::exchange(first, false) && before_first_line) before_first_line();
    if (route(input, repl)) return;
  }
}

}  // namespace qorvane::app
