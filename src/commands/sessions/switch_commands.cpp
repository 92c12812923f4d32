
/*
 * Moves the REPL between conversations: it loads a saved one, saves or enters a fork, or starts an
 * empty one. The handlers work on the REPL's shared history and state, and on the place taken from
 * the REPL, which decides where saved sessions are looked up. Each handler first refuses a nested
 * instance, then checks its argument, and only then touches the session. Order matters when a
 * session is replaced: the old one is closed or persisted first, the state or history is swapped
 * next, and the live session is opened last.
 */
#include <algorithm>

#include "base/shell_words.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/sessions/conversation.hpp"
#include "context/carry.hpp"
#include "runtime/session_id.hpp"
#include "sessions/catalog.hpp"
#include "sessions/resume_store.hpp"
#include "sessions/resume_view.hpp"
#include "sessions/switching.hpp"
#include "tui/screen.hpp"
#include "ui/question.hpp"
#include "work/work_graph.hpp"

namespace qorvane::commands {
namespace {

using sessions::SavedSession;
using tui::console;

/// A nested instance has no session of its own to replace.
bool refused_when_nested(const Invocation& call, std::string_view command, std::string_view purpose) {
  if (call.repl.depth == 0) return false;
  console().print_format("[yellow]{} is handled by the main REPL. Type it at the prompt to {}.[/]", command, purpose);
  return true;
}

/// How many events to echo; no value for an argument that `/resume` does not know.
std::optional<size_t> echo_limit(const std::string& argument) {
  if (is_one_of(argument, {"", "latest", "last", "-s", "--show"})) return sessions::default_echo;
  // Digits that `parse_int` cannot turn into a number become INT64_MAX, so an absurdly long number
  // means a huge limit instead of an invalid argument.
  if (is_digits(argument)) return static_cast<size_t>(parse_int(argument).value_or(INT64_MAX));
  return argument == "all" ? std::optional(SIZE_MAX) : std::nullopt;
}

void cmd_resume(Invocation& call) {
  if (refused_when_nested(call, "/resume", "resume a saved session")) return;
  const std::string argument = to_lower(trim(call.raw_args));
  // Checked before anything is listed or switched, so a mistyped argument leaves the conversation
  // as it was.
  const auto limit = echo_limit(argument);
  if (!limit) {
    console().print_format("[red]Invalid /resume argument: {}[/]", argument);
    return console().print_text("Usage: /resume [N|all|latest]  (N = messages to echo, default 20, 0 = silent)", "dim");
  }
  const sessions::Place place = place_of(call.repl);
  const std::vector<SavedSession> choices = sessions::list_resume_states(place);
  if (choices.empty()) return console().print("[yellow]No saved session to resume in this directory.[/]");
  // A number does not choose a session: `/resume 5` with three saved sessions on a terminal still
  // opens the picker, and 5 only limits the echo. Without a terminal there is nobody to pick, so
  // the first record is taken. The empty list has already returned, so `front()` has something to
  // return.
  const bool newest = is_one_of(argument, {"latest", "last"}) || choices.size() == 1 || !tui::stdin_is_terminal();
  const auto chosen = newest ? choices.front() : sessions::show_resume_picker(place, choices);
  // Ends without a message of its own, both when the picker gives no choice and when the switch
  // reports failure.
  if (!chosen || !switch_conversation(call.repl, *chosen)) return;
  console().print("[green]Switched to saved session.[/]");
  // The snapshot is taken after the switch, so it holds the restored messages and not those of the
  // conversation just left.
  sessions::echo_restored(call.repl.chat_history->snapshot(), *limit);
}

Strings lineage_of(const ReplContext& repl) {
  return runtime::normalize_fork_lineage(repl.state->get("_fork_lineage"));
}

/// The lineage is unchanged when the name is blank or there is no room for another.
sessions::Branch branch_below(Strings lineage, const std::string& name) {
  // The name is appended first and normalisation decides whether it stays, so callers recognise a
  // refused name by a lineage equal to the parent's. Below `{a}`, the name `b` gives the branch
  // `b` with lineage `{a, b}`; a blank name gives back `a` with `{a}`.
  lineage.push_back(name);
  lineage = runtime::normalize_fork_lineage(lineage);
  return {lineage.empty() ? "" : lineage.back(), lineage};
}

// Compares whole paths, so the same name below another parent does not count as taken.
bool is_taken(const Strings& lineage, const std::vector<SavedSession>& saved) {
  return std::ranges::any_of(saved, [&](const SavedSession& record) { return record.lineage() == lineage; });
}

// Writes a copy and leaves the REPL in its present conversation, unlike `continue_in_new_branch`,
// which moves into the branch.
void save_named_fork(const ReplContext& repl, const std::string& name) {
  const sessions::Branch branch = branch_below(lineage_of(repl), name);
  if (branch.lineage == lineage_of(repl)) {
    return console().print("[red]Invalid fork name.[/]\n[dim]Use a non-empty name (max 64 chars).[/]");
  }
  const sessions::Place place = place_of(repl);
  if (is_taken(branch.lineage, sessions::list_resume_states(place))) {
    return console().print_format(
        "[red]Fork already exists at path: {}[/]\n[dim]Choose a different name or delete the existing fork first.[/]",
        sessions::lineage_path(branch.lineage));
  }
  const auto fork = sessions::save_fork_state(conversation_of(repl), place, branch);
  if (!fork) return console().print("[red]Could not save fork (no conversation to snapshot).[/]");
  console().print_format("[green]Forked \"{}\"[/][dim] · {} turn(s) {} · Resume with /resume[/]", name,
                         fork->turn_count(), fork->age());
}

// Takes the lowest free number, gaps included: with `branch-1` and `branch-3` saved it returns
// `branch-2`.
sessions::Branch first_free_branch(const Strings& parent, const std::vector<SavedSession>& saved) {
  for (int number = 1;; ++number) {
    sessions::Branch branch = branch_below(parent, fmt::format("branch-{}", number));
    // A lineage equal to the parent's means no further name fits. Every later number would end the
    // same way, so this test is also what stops the loop.
    if (branch.lineage == parent || !is_taken(branch.lineage, saved)) return branch;
  }
}

void continue_in_new_branch(ReplContext& repl) {
  const sessions::Place place = place_of(repl);
  close_conversation(repl);
  // The saved sessions are listed after the close, so whatever the close wrote is taken into
  // account when the number is chosen.
  const sessions::Branch branch = first_free_branch(lineage_of(repl), sessions::list_resume_states(place));
  const auto fork = sessions::save_fork_state(conversation_of(repl), place, branch);
  if (fork) {
    // The state is read back from the fork just saved, so the REPL carries on from what `/resume`
    // would load. When there was nothing to save, the other arm marks the current state as the
    // branch and prepares that instead.
    repl.state->assign(*sessions::restore_resume_blob(*fork).state);
  } else {
    sessions::branch_state(*repl.state, branch);
    repl.state->assign(*context::prepare_state_for_repl(*repl.state));
  }
  // Opened only after both arms have put the branch into the state.
  open_live_session(repl, place);
  // With nothing said yet there is no context to keep, and none to resume.
  console().print_format("[green]Started a new branched session[/] [magenta]{}[/][dim] · {} turn(s) inherited{}[/]",
                         sessions::lineage_path(branch.lineage), repl.chat_history->read(sessions::count_prompts),
                         fork ? " · Previous context saved for /resume" : "");
}

void cmd_fork(Invocation& call) {
  if (refused_when_nested(call, "/fork", "fork the session")) return;
  // `/fork my idea` splits into two words and gets the usage line, while the quoted form is one
  // word.
  const auto words = try_shell_split(call.raw_args);
  if (!words || words->size() > 1) {
    return console().print("[yellow]Usage: /fork [name][/][dim] — quote a name that contains spaces[/]");
  }
  // A quoted blank such as `/fork " "` trims to nothing and so starts a new branch, as a bare
  // `/fork` does.
  const std::string name = trim(call.arg(0));
  name.empty() ? continue_in_new_branch(call.repl) : save_named_fork(call.repl, name);
}

bool may_leave_work(const ReplContext& repl, const std::string& cwd) {
  // Work tied to this session comes first, then whatever is active in the directory. Without work,
  // or with closed work, `/new` goes ahead unasked.
  auto item = work::get_active_work(cwd, repl.state->text("_session_id"));
  if (!item) item = work::get_active_work(cwd);
  return !item || item->is_closed() ||
         ui::confirm(
             {.title = "Start a new session",
              .body = fmt::format("Active WorkGraph: {}\nObjective: {}\nStatus: {}\n\nThe work will be preserved "
                                  "for /resume but detached from the new session.",
                                  item->id, item->objective, to_string(item->status)),
              .question = "Detach active work and start a new session?",
              .waits_for_answer = true});
}

void cmd_new(Invocation& call) {
  if (refused_when_nested(call, "/new", "start a new session")) return;
  if (!call.raw_args.empty()) {
    return console().print_format("[yellow]Usage: {}[/][dim] — takes no arguments[/]", call.action);
  }
  ReplContext& repl = call.repl;
  const sessions::Place place = place_of(repl);
  if (!may_leave_work(repl, place.cwd)) return console().print("[yellow]New session cancelled.[/]");
  persist_conversation(repl);  // while its work and tasks are still attached
  // A failure here returns before the live session is left or the history emptied, so the user
  // stays in the current conversation.
  try {
    sessions::reset_fresh_session_context(place.cwd);
  } catch (const std::exception& error) {
    return console().print_format("[red]Could not detach the previous session context: {}[/]", error.what());
  }
  leave_live_session(repl);
  conversation_of(repl).refill({});
  open_live_session(repl, place);
  console().print("[green]Started a new session.[/]");
}

}  // namespace

void register_session_commands() {
  register_command("/resume", {cmd_resume});
  register_command("/fork", {cmd_fork});
  register_command("/new", {cmd_new});
}

}  // namespace qorvane::commands
