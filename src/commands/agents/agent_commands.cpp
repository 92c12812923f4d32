// /spawn, /tell and /abort for agents; /send and /terminate for terminals.

#include "agents/children/spawn.hpp"
#include "base/clock.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/seams.hpp"
#include "fleet/adoption.hpp"
#include "fleet/link/adapter.hpp"
#include "fleet/station.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/terminals.hpp"
#include "terminal/arbiter.hpp"
#include "terminal/session.hpp"
#include "ui/approval.hpp"
#include "ui/line_input.hpp"
#include "ui/output_blocks.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

using runtime::AgentPtr;
using tui::console;

/// Read under the registry's lock, which guards these fields.
struct Sighting {
  std::string id;
  std::string name;
  std::string role;
  runtime::AgentStatus status = runtime::AgentStatus::idle;
};

Sighting sight(const AgentPtr& agent) {
  // The lock is held until the copy is complete and released on return, so callers can format the
  // result or wait in a menu without blocking the registry. The status may be out of date by then.
  const auto lock = runtime::lock_registry();
  return {agent->id, agent->name, std::string(to_string(agent->role)), agent->status};
}

/// The id the user picks from `agents`; empty when there is none to pick or the choice was cancelled.
std::string choose_agent(const std::vector<Sighting>& agents, std::string title) {
  const auto chosen = ui::choose_record(
      agents, std::move(title),
      [](const Sighting& agent) {
        return ui::Choice{tui::escape(agent.id),
                          tui::markup("{} · {} · role={}", to_string(agent.status), agent.name, agent.role)};
      },
      {.search = true});
  return chosen ? chosen->id : "";
}

std::vector<Sighting> all_agents() {
  std::vector<Sighting> agents;
  // Each agent is copied under its own hold of the lock, so the list is not a snapshot of one
  // single moment.
  for (const AgentPtr& agent : runtime::get_all_agents()) agents.push_back(sight(agent));
  return agents;
}

/// The inbox message for what the user typed, and the text that echoes it. A JSON object goes as it is;
/// anything else is the text of a plain message.
std::pair<Json, std::string> message_of(const std::string& typed) {
  const std::string raw = trim(typed);
  const std::string decoded = decode_text_arg(typed);
  Json body = Json::object({{"kind", "msg"}, {"text", decoded}});
  std::string echo = decoded;
  // The first reading that parses as JSON settles the matter. An object becomes the body, while
  // any other value, such as 42, leaves the plain message in place and affects only the echo.
  for (const std::string& reading : json_arg_candidates(typed)) {
    const auto value = Json::try_parse(reading);
    if (!value) continue;
    if (value->is_object()) body = *value;
    // The echo shows the line as typed when decoding changed nothing or the line opens with a
    // brace or bracket; otherwise it shows the decoded text.
    echo = raw != decoded && !starts_with_any(raw, {"{", "["}) ? decoded : raw;
    break;
  }
  // A typed object that has its own `from` keeps it; plain messages get theirs here.
  if (!body.has("from")) body.set("from", "user");
  return {std::move(body), echo};
}

constexpr std::string_view tell_usage = "[yellow]Usage: /tell <agent> <message>[/]";

void cmd_tell(Invocation& call) {
  auto [target, typed] = raw_tail_after_word(call.raw_args);
  // Nothing was offered to cancel: a line without its message, or one read where nobody can choose.
  if ((!target.empty() && is_blank(typed)) || (target.empty() && !terminal::is_interactive())) {
    return console().print(tell_usage);
  }
  // Only an interactive terminal gets this far without a target. Cancelling the menu or the prompt
  // leaves one of the two strings empty, which the check below reports as a cancellation.
  if (target.empty()) {
    target = choose_agent(all_agents(), "Send Message to Agent");
    if (!target.empty()) typed = ui::safe_input_line("Message: ").value_or("");
  }
  if (target.empty() || is_blank(typed)) return console().print("[dim]Agent message cancelled.[/]");
  // Permission is asked once the target is final, whether typed or picked, and before anything
  // reaches an inbox.
  if (const Outcome allowed = fleet::link::check_typists_may_direct(target); !allowed)
    return console().print_text(fmt::format("Nothing was sent: {}.", allowed.message), "red");
  const auto [body, echo] = message_of(typed);
  if (!runtime::send_to_agent(target, body)) {
    // The one of the two reasons that holds.
    return console().print_format(runtime::get_agent(target) ? "[red]Agent '{}' has a full inbox; nothing was sent.[/]"
                                                             : "[red]Agent '{}' not found.[/]",
                                  target);
  }
  console().print_text(fmt::format("→ {}: {}", target, first_chars(echo, 120)), "green");
}

// Without an argument the user picks from the agents still running. Picked or typed, the target
// then goes through the same checks, because an agent can finish while the menu is open.
void cmd_abort(Invocation& call) {
  std::string target = call.arg(0);
  if (target.empty()) {
    std::vector<Sighting> running = all_agents();
    std::erase_if(running, [](const Sighting& agent) { return runtime::is_finished(agent.status); });
    // This comes before the check for an interactive terminal, so a script hears that nothing is
    // running rather than how to use the command.
    if (running.empty()) return console().print("[dim]No agent is running: nothing to abort.[/]");
    if (!terminal::is_interactive()) return console().print("[yellow]Usage: /abort <agent>[/]");
    target = choose_agent(running, "Abort Agent");
    if (target.empty()) return console().print("[dim]Agent selection cancelled.[/]");
  }

  // The lookup serves only to give a more exact answer for agents that have stopped or are
  // stopping. An unknown target skips it and is reported by the failed abort further down.
  if (const AgentPtr agent = runtime::get_agent(target)) {
    const Sighting seen = sight(agent);
    if (runtime::is_finished(seen.status)) {
      return console().print_format("[dim]Agent {} has already stopped ({}); nothing to abort.[/]", target,
                                    to_string(seen.status));
    }
    if (agent->abort_event.is_set()) {
      // The abort is sent again although the event is already set; its result is not needed, since
      // the answer is the same either way.
      runtime::abort_agent(target);
      return console().print_format("[dim]Abort was already signaled to {}; it is still stopping ({}).[/]", target,
                                    to_string(seen.status));
    }
  }
  if (!runtime::abort_agent(target)) return console().print_format("[red]Agent '{}' not found.[/]", target);
  console().print_format("[yellow]Abort signaled to {}[/]", target);
}

/// "name: task" names the child, unless the task runs over several lines.
std::pair<std::string, std::string> child_of(const std::string& tail) {
  const auto [word, rest] = raw_tail_after_word(tail);
  // "helper: fix the tests" gives the name "helper" and the task "fix the tests". A lone colon is
  // too short to hold a name, and when the text after the name has a line break the whole tail,
  // first word included, becomes the task.
  const bool named = word.size() > 1 && word.ends_with(':') && !is_blank(rest) && !contains(trim(rest), "\n");
  if (!named) return {"", tail};
  return {word.substr(0, word.size() - 1), trim(rest)};
}

void cmd_spawn(Invocation& call) {
  const std::string tail = trim(call.raw_args);
  // A name with no task after it ("helper:") is no task either.
  if (tail.empty() || (!contains(tail, " ") && !contains(tail, "\n") && tail.ends_with(':')))
    return console().print("[yellow]Usage: /spawn [name:] <task...>[/]");
  const auto [name, task] = child_of(tail);
  // A child always hangs under the current agent, so without one there is nothing to spawn from.
  const AgentPtr parent = runtime::get_current_agent();
  if (!parent) return console().print("[red]No current agent. /hire one first.[/]");
  // The child is given the REPL's dependencies and sign-in. `name` is empty when the user gave
  // none, and an empty id in return means that the spawn failed.
  const std::string child = agents::spawn_subagent({.parent_id = parent->id,
                                                    .deps = call.repl.deps,
                                                    .session = call.repl.sign_in,
                                                    .events_cb = seams().remote_events()},
                                                   {.task = task, .name = name});
  if (child.empty()) return console().print_format("[red]Spawn failed (parent={})[/]", parent->id);
  console().print_format("[green]Spawned [bold]{}[/bold][/green][dim] (parent={}, task={})[/]", child, parent->id,
                         first_chars(task, 60));
}

struct TerminalSighting {
  std::string name;
  std::string command;
  bool alive = false;
};

std::vector<TerminalSighting> all_terminals() {
  std::vector<TerminalSighting> terminals;
  for (const runtime::TerminalPtr& terminal : runtime::get_all_terminals()) {
    // A terminal may have no session, and it then counts as not alive. The fields are read one by
    // one through `guarded`, and the copies can be shown later without touching the terminal
    // again.
    const auto session = runtime::guarded(terminal->session);
    terminals.push_back(
        {runtime::guarded(terminal->name), runtime::guarded(terminal->command), session && session->is_alive()});
  }
  return terminals;
}

std::string choose_terminal(std::vector<TerminalSighting> terminals, std::string title, bool with_state) {
  const auto chosen = ui::choose_record(
      terminals, std::move(title),
      [with_state](const TerminalSighting& terminal) {
        // The command is cut shorter when the state stands in front of it, 80 characters instead
        // of 100.
        const std::string command = first_chars(terminal.command, with_state ? 80 : 100);
        return ui::Choice{
            tui::escape(terminal.name),
            with_state ? tui::markup("{} · {}", terminal.alive ? "alive" : "stopped", command) : tui::escape(command)};
      },
      {.search = true});
  return chosen ? chosen->name : "";
}

std::vector<TerminalSighting> terminals_to_close() {
  std::vector<TerminalSighting> terminals = all_terminals();
  // `cmd_terminate` refuses the root terminal, so the menu does not offer it.
  std::erase_if(terminals, [](const TerminalSighting& terminal) { return terminal.name == runtime::root_terminal; });
  return terminals;
}

constexpr double default_send_wait = 0.8;
constexpr std::string_view send_usage = "[yellow]Usage: /send <name> [--wait <seconds>] <command>[/]";
constexpr size_t shown_new_chars = 2000;

/// What follows the terminal's name: an optional `--wait [seconds]`, then the command. No value, and the
/// reason said, when it does not parse.
std::optional<std::pair<double, std::string>> wait_and_command(const std::string& rest) {
  // Without the flag the whole text is the command. The test looks only at the start, so a
  // `--wait` later in the line belongs to the command itself.
  if (!rest.starts_with("--wait")) return std::pair{default_send_wait, rest};
  // The seconds are optional, but a command must follow: "--wait 5 make" gives 5 and "make", and
  // "--wait make" gives the default wait. In "--wait make all" the word "make" is taken for the
  // seconds and refused as no number. Dotall lets the command run over several lines.
  static const Regex form(R"(^--wait(?:\s+(\S+))?\s+(.+)$)", Regex::dotall);
  const auto match = form.match(rest);
  if (!match) {
    console().print(send_usage);
    return std::nullopt;
  }
  if (!match->matched(1)) return std::pair{default_send_wait, match->str(2)};
  const auto seconds = parse_double(match->view(1));
  if (!seconds) {
    console().print("[red]--wait expects a number between 0 and 30 seconds.[/]");
    return std::nullopt;
  }
  // A number out of range is not refused but moved to the nearest limit: 45 waits 30 seconds, and
  // -2 does not wait at all.
  return std::pair{std::clamp(*seconds, 0.0, 30.0), match->str(2)};
}

/// Types the line into the terminal and collects what it prints within `wait`.
std::string type_and_collect(const runtime::SessionPtr& session, const std::string& name, const std::string& command,
                             double wait) {
  // The lock is held through the whole wait, not just the typing, so that another sender that
  // takes it cannot mix its input or output into this one's.
  const std::lock_guard lock(session->command_lock);
  // Measured before the line is typed, this is the mark that separates old output from new; taken
  // any later, it could swallow the first of the reply.
  const size_t before = session->full_output().size();
  if (const auto terminal = std::dynamic_pointer_cast<terminal::Session>(session)) {
    terminal->write_input(command + "\n", 5s);  // as typed: no escapes are decoded
  } else {
    session->send_keys(command + "\n");
  }
  console().print_format("[dim]Sent to [bold]{}[/bold]: {}[/]", name, first_chars(command, 80));
  if (wait >= 0.3) console().print_format("[dim]Waiting up to {:g}s for new output…[/]", wait);
  // The loop runs until the time is up, even if output arrives early, and reads in slices of at
  // most 0.2 seconds so as not to overrun by much. With a wait of 0 it does not read at all.
  const Deadline deadline{Seconds(wait)};
  while (!deadline.expired()) session->read_output(std::clamp(deadline.remaining(), Seconds(0.01), Seconds(0.2)));
  const std::string output = session->full_output();
  // The comparison also guards `substr`, which throws when the start lies past the end, as it
  // would if the stored output had become shorter.
  return before < output.size() ? output.substr(before) : "";
}

void cmd_send(Invocation& call) {
  auto [name, rest] = raw_tail_after_word(call.raw_args);
  if (name.empty()) {
    std::vector<TerminalSighting> live = all_terminals();
    // Nothing can be typed into a stopped terminal, so the menu leaves those out.
    std::erase_if(live, [](const TerminalSighting& terminal) { return !terminal.alive; });
    name = choose_terminal(std::move(live), "Send Command to Terminal", false);
    if (!name.empty()) rest = ui::safe_input_line("Command: ").value_or("");
  }
  // Text entered at the prompt is parsed like the command line, so `--wait` works there too. When
  // parsing fails, the reason has already been printed.
  const auto parsed = wait_and_command(trim(rest));
  if (!parsed) return;
  const auto& [wait, command] = *parsed;
  if (name.empty() || is_blank(command)) return console().print(send_usage);
  if (!runtime::get_terminal(name)) return console().print_format("[red]Terminal '{}' not found.[/]", name);
  // From here each check rules out one kind of terminal: first a link without a local shell, which
  // gets a hint to use /station, then one whose session is missing or has ended.
  const runtime::SessionPtr session = runtime::terminal_session(name);
  if (fleet::lacks_local_shell(session)) {
    return console().print_format(
        "Assign work through /station {}/primary --task <work>. This linked terminal has no local shell input stream.",
        name);
  }
  if (!session || !session->is_alive())
    return console().print_format("[yellow]Terminal '{}' has no active session.[/]", name);
  // Authorization sees the bare command, with the `--wait` part removed, which is exactly what is
  // typed below. It has to come before the typing, because a line that was sent cannot be taken
  // back.
  if (const Outcome allowed = ui::authorize_direct_command(command, call.repl.remote_line); !allowed)
    return console().print_text(allowed.message, "red");

  // An adopted sub-terminal is typed into, and read from, as the nested instance's own screen.
  const std::string output = type_and_collect(fleet::shell_behind(session), name, command, wait);
  if (is_blank(output)) {
    return console().print(wait == 0 ? "[dim]Sent asynchronously; use /term to inspect later output.[/]"
                                     : "[dim]No new output arrived within the wait window.[/]");
  }
  // Only the last 2000 characters are shown, as the end of the output is the most recent part.
  // With 2500 new characters, the line after the panel reports 500 omitted.
  ui::print_long_panel(tui::escape(last_chars(output, shown_new_chars)), tui::escape(name + " new output"));
  if (const size_t length = char_count(output); length > shown_new_chars)
    console().print_format("[dim]… {} earlier new chars omitted[/]", length - shown_new_chars);
}

void cmd_terminate(Invocation& call) {
  std::string name = call.arg(0);
  if (call.args.empty()) {
    std::vector<TerminalSighting> terminals = terminals_to_close();
    if (terminals.empty()) {
      return console().print_format("[dim]No terminal to end: there is only {}, which /exit closes.[/]",
                                    runtime::root_terminal);
    }
    if (!terminal::is_interactive()) return console().print("[yellow]Usage: /terminate <terminal>[/]");
    name = choose_terminal(std::move(terminals), "Terminate Terminal", true);
    if (name.empty()) return console().print("[dim]Terminal selection cancelled.[/]");
  }
  // The menu cannot yield the root terminal, but a typed name can, so it is refused before
  // anything is released or unregistered.
  if (name == runtime::root_terminal)
    return console().print_format("[red]{} is owned by this CLI; use /exit to close it.[/]", name);
  // An adopted terminal is released through its link and not unregistered here. The branch returns
  // in every case, so a failed release prints its error and does not fall through to the ordinary
  // ending.
  if (const auto link = fleet::linked_work(); link && link->adopted_owner(name)) {
    fleet::ReleaseEnd end = fleet::ReleaseEnd::delivered;
    try {
      end = link->release(name);
    } catch (const Error& error) {
      return console().print_text(error.what(), "red");
    }
    return console().print_text(fleet::released_text(name, "execution", end));
  }
  const runtime::TerminalPtr terminal = runtime::get_terminal(name);
  // The stationed agent is noted before the terminal is unregistered, because the closing message
  // names it. For an unknown terminal this stays empty, and the failed unregistering reports it.
  const std::string stationed = terminal ? runtime::guarded(terminal->stationed_agent_id) : "";
  if (!runtime::unregister_terminal(name)) return console().print_format("[red]Terminal '{}' not found.[/]", name);
  if (stationed.empty())
    return console().print_format("[green]Terminated [bold]{}[/bold] and its child resources[/]", name);
  console().print_format("[green]Terminated [bold]{}[/bold] and its child resources; agents ended: {}[/]", name,
                         stationed);
}

}  // namespace

// The handlers have no linkage outside this file, so other code reaches them through the registry,
// and only after this has run. Each is registered with the candidates for its arguments; those for
// /send are limited to live terminals, as its menu is.
void register_agent_commands() {
  register_command("/spawn", {cmd_spawn});
  register_command("/tell", {cmd_tell, {{"", agent_candidates()}}});
  register_command("/abort", {cmd_abort, {{"", agent_candidates(true)}}});
  register_command("/terminate", {cmd_terminate, {{"", terminal_candidates()}}});
  register_command("/send", {cmd_send,
                             {{"", terminal_candidates({.with_term0 = true, .live_only = true})},
                              {"*", flag_candidates({{"--wait", "Seconds to wait for output (0-30)"}})}}});
}

}  // namespace qorvane::commands
