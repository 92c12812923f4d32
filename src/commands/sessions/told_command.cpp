/*
 * Shows what the user asked, and what was answered, from the primary conversation, from one
 * agent's, or from the journal on disk. The first word decides whose conversation is meant; its
 * history is copied into a `Subject`, and `run_subcommand` reads the remaining words and hands the
 * subject to one printer. Printers therefore work on a snapshot and do not see messages that
 * arrive later. A call without words goes straight to the history browser.
 */
#include <algorithm>

#include "base/lists.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/sessions/history_browser.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "sessions/resume_view.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

constexpr std::string_view usage = "Usage: /told [agent-id [reply [N]|all]|N|all|reply [N]|log [N]]";
constexpr std::string_view journal_tip = "[dim]Tip: /told log reads the durable per-cwd journal.[/]";

/// The conversation that is asked about.
struct Subject {
  std::string agent_name;  ///< empty when no agent was named
  Json::Array chat;

  // Keeps the order of the chat, so the last item is the latest message. Terminal escapes are
  // stripped here, which spares the printers that use this list from doing it.
  Strings user_messages() const {
    Strings messages;
    for (const Json& message : chat) {
      if (message["role"].str() == "user") messages.push_back(strip_ansi(visible_text(message)));
    }
    return messages;
  }
};

/// By id, else by a name that only one agent has.
runtime::AgentPtr find_agent(const std::string& reference) {
  // Starts null and is set only when the lookup returns, so a lookup that fails leaves null for
  // `cmd_told` to report.
  runtime::AgentPtr agent;
  best_effort("resolve the agent", [&] { agent = runtime::resolve_agent_id_or_name(reference); });
  return agent;
}

void print_last_messages(const Subject& subject, std::optional<size_t> count) {
  const Strings all = subject.user_messages();
  if (all.empty())
    return console().print(fmt::format("[yellow]No user messages in this session yet.[/]\n{}", journal_tip));
  // No count means all messages. The headings count what is shown, not what was asked for.
  const auto shown = last_items(all, count.value_or(SIZE_MAX));
  console().print_text(!count              ? fmt::format("All your messages ({}):", all.size())
                       : shown.size() == 1 ? "Last message:"
                                           : fmt::format("Last {} messages:", shown.size()),
                       "bold");
  // Numbers run from the oldest message shown: with five messages and a count of 2, the fourth and
  // fifth appear as [1] and [2].
  for (size_t i = 0; i < shown.size(); ++i) console().print_format("  [dim][{}][/] {}", i + 1, shown[i]);
}

void print_last_asked(const Subject& subject, const ReplContext& repl) {
  const Strings messages = subject.user_messages();
  // Before any user message is in the history, the last raw input that the REPL remembers stands
  // in for it.
  const std::string asked = messages.empty() ? strip_ansi(repl.last_original_input.value_or("")) : messages.back();
  if (!asked.empty()) return console().print_format("[bold]You last asked:[/]\n  [cyan]{}[/]", asked);
  console().print(
      "[yellow]You haven't asked anything yet this session.[/]\n[dim]Tip: /told log shows prompts from the on-disk "
      "journal (survives /new and restarts).[/]");
}

// Takes the subject by value because the filter below erases from its chat, and the caller's copy
// is const.
void replay_whole(Subject subject) {
  // Messages with any other role are dropped before the count, so the heading gives the number of
  // events replayed.
  std::erase_if(subject.chat, [](const Json& message) {
    return !is_one_of(message["role"].str(), {"tool", "user", "shell", "assistant", "knowledge"});
  });
  if (subject.chat.empty())
    return console().print_format("[yellow]No conversation history for {}.[/]", subject.agent_name);
  console().print_format("[bold]── {} · complete conversation ({} events) ──[/]", subject.agent_name,
                         subject.chat.size());
  sessions::print_resume_events(subject.chat);
}

void replay_turns(const Subject& subject, size_t count) {
  std::vector<std::pair<std::string, std::optional<std::string>>> turns;
  for (const Json& message : subject.chat) {
    const std::string& role = message["role"].str();
    // Each user message opens a turn, and the first assistant message after it becomes the reply.
    // The sequence user A, assistant x, assistant y, user B gives (A, x) and (B, no reply).
    // Assistant messages before the first user message belong to no turn.
    if (role == "user") turns.emplace_back(visible_text(message), std::nullopt);
    if (role == "assistant" && !turns.empty() && !turns.back().second) turns.back().second = visible_text(message);
  }
  if (turns.empty())
    return console().print(fmt::format("[yellow]No conversation turns to replay.[/]\n{}", journal_tip));
  Strings shown;
  for (const auto& [asked, reply] : last_items(turns, count)) {
    shown.push_back(tui::markup("[bold]You:[/]        [cyan]{}[/]\n[bold]Assistant:[/]   [green]{}[/]",
                                strip_ansi(asked), strip_ansi(reply.value_or("[no reply]"))));
  }
  const std::string label = shown.size() == 1 ? "last turn" : fmt::format("last {} turns", shown.size());
  // `join_present` leaves out an empty agent name, so the primary conversation is headed by the
  // label alone.
  console().print_format("[bold]── {} ──[/]", join_present({subject.agent_name, label}, " · "));
  console().print(join(shown, "\n\n"));
}

void print_journal(const Subject& subject, size_t count) {
  // The journal is not kept per agent, so a request for one agent's log is turned away instead of
  // showing everybody's prompts.
  if (!subject.agent_name.empty()) {
    return console().print(
        "[yellow]The durable prompt journal is project-wide; use /told log [N] without an Agent.[/]");
  }
  const Json::Array prompts = runtime::journal::recent_admissions(count);
  if (prompts.empty()) {
    return console().print_format("[yellow]No prompts recorded in the journal yet.[/]\n[dim]Journal: {}[/]",
                                  runtime::journal::path());
  }
  console().print("[bold]Recent prompts (from journal):[/]");
  for (const Json& prompt : prompts) {
    const double time = prompt["ts"].as_double();
    // An entry whose time is not positive is printed without a clock time, not as the start of the
    // epoch.
    const std::string when = time > 0 ? tui::styled(format_local("%H:%M:%S", time), "dim") + "  " : "";
    // The line goes through the markup printer because of the styled time, so the prompt's own
    // text has to be escaped.
    console().print("  " + when + tui::escape(strip_ansi(prompt["text"].text())));
  }
}

void run_subcommand(const Subject& subject, const Strings& words, const ReplContext& repl) {
  const bool named = !subject.agent_name.empty();
  // Nothing after an agent's name means `reply`, so `/told builder` replays that agent's last
  // turn.
  const std::string word = words.empty() ? "reply" : to_lower(words.front());
  // Only `reply` and `log` take a count: `reply 3` passes, while `all 3` has a word too many and
  // `reply x` has no number.
  const size_t most = is_one_of(word, {"reply", "log"}) ? 2 : 1;
  if (words.size() > most || (words.size() == 2 && !parse_int(words[1]))) return console().print_text(usage, "yellow");
  const auto count_or = [&](size_t fallback) {
    // The check above has already returned for a second word that is not a number, so the
    // dereference has a value. Zero and negative counts fall back to the default: `log 0` shows 10
    // prompts.
    const int64_t given = words.size() == 2 ? *parse_int(words[1]) : 0;
    return given > 0 ? static_cast<size_t>(given) : fallback;
  };
  if (word == "reply") return replay_turns(subject, count_or(1));
  if (word == "log") return print_journal(subject, count_or(10));
  // The word differs by subject: a named agent's whole conversation is replayed, while for the
  // primary one only the user's messages are listed.
  if (word == "all") return named ? replay_whole(subject) : print_last_messages(subject, std::nullopt);
  if (word == "browse") return browse_history(subject.chat);
  if (word.empty()) return print_last_asked(subject, repl);
  const auto number = parse_int(word);
  if (!number) return console().print_format("[red]Unknown subcommand: {}[/]\n{}", word, usage);
  if (*number <= 0) return console().print("[yellow]N must be a positive integer.[/]");
  print_last_messages(subject, static_cast<size_t>(*number));
}

// Numbers and these three words are read as subcommands, so an agent with such a name cannot be
// addressed by it here.
bool names_an_agent(const std::string& word) {
  return !is_one_of(to_lower(word), {"all", "log", "reply"}) && !parse_int(word);
}

void cmd_told(Invocation& call) {
  if (call.args.empty()) return browse_history(call.repl.chat_history->snapshot());
  if (!names_an_agent(call.arg(0)))
    return run_subcommand({"", call.repl.chat_history->snapshot()}, call.args, call.repl);
  const runtime::AgentPtr agent = find_agent(call.arg(0));
  if (!agent) return console().print_format("[red]Agent '{}' is not available in this terminal.[/]", call.arg(0));
  // The agent this REPL is currently running as is read through the REPL's own history. Another
  // agent's pointer is fetched through `guarded`.
  const runtime::HistoryPtr history =
      agent->id == runtime::get_current_agent_id() ? call.repl.chat_history : runtime::guarded(agent->chat_history);
  // The agent's name is cut off the front, so `run_subcommand` sees the same kind of words as for
  // the primary conversation.
  run_subcommand({or_default(runtime::guarded(agent->name), agent->id), history->snapshot()},
                 {call.args.begin() + 1, call.args.end()}, call.repl);
}

Candidates first_words(const std::string& /*fragment*/, const Strings& /*words*/) {
  Candidates rows{{"all", "Show all prompts in the current primary session"},
                  {"reply", "Replay recent primary conversation turns"},
                  {"log", "Show prompts from the durable project journal"}};
  // Taken before the agents are listed and held until the rows are built, since the loop reads
  // names and status from the live agents.
  const auto lock = runtime::lock_registry();
  for (const auto& agent : runtime::get_all_agents()) {
    // A name that only repeats the id becomes empty, and `join_present` then leaves it out of the
    // description.
    const Strings parts{agent->name == agent->id ? "" : agent->name, std::string(to_string(agent->status)),
                        "conversation history"};
    rows.push_back({agent->id, join_present(parts, " · ")});
  }
  return rows;
}

Candidates words_after_agent(const std::string& /*fragment*/, const Strings& words) {
  // Needs at least one word, which the `*` registration below stands for. After a subcommand or
  // number there is nothing to offer.
  if (!names_an_agent(words.front())) return {};
  return {{"reply", "Replay recent turns for this Agent"}, {"all", "Replay this Agent's complete local history"}};
}

}  // namespace

void register_told_command() {
  register_command(
      "/told",
      {.handler = cmd_told, .completions = {{"", first_words}, {"*", words_after_agent}}, .offers_subcommands = false});
}

}  // namespace qorvane::commands
