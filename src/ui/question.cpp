/*
 * Asks the user to approve an action and returns the answer. `blocking_approval_prompt` picks the
 * way: the Agents view if it is open, a refusal without a terminal, a compact card beside live
 * tables, a key question off the main thread, or else a menu. The terminal forms share a `Form`,
 * and the two that read a key share `read_single_key_choice`. Where nobody can be asked the answer
 * is no; on the terminal, a yes without a key comes from the auto-confirm timeout.
 */
#include "ui/question.hpp"

#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "runtime/activity.hpp"
#include "runtime/agents.hpp"
#include "runtime/approval_waits.hpp"
#include "runtime/current_agent.hpp"
#include "terminal/arbiter.hpp"
#include "tui/console.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/symbols.hpp"
#include "ui/diff_lines.hpp"
#include "ui/input_reader.hpp"
#include "ui/seams.hpp"
#include "ui/select_dialog.hpp"
#include "work/modes.hpp"

namespace qorvane::ui {
namespace {

using tui::console;
using tui::Text;

constexpr const char* body_style = "question.body";

/// A question as it is laid out.
struct Form {
  // The first line of the body becomes the target and the rest the details; an empty body leaves
  // both empty.
  explicit Form(const Question& asked) : question(asked), details(split_lines(visible(asked.body))) {
    if (details.empty()) return;
    target = details.front();
    details.erase(details.begin());
  }

  /// With its escape characters made visible: the user must see all that they approve.
  static std::string visible(std::string_view text) { return replace_all(text, "\x1b", "\\x1b"); }

  // A one-word title serves as it is. Otherwise the question's first word does: "Run this
  // command?" gives run, and no words at all give confirm.
  std::string action() const {
    if (!question.title.empty() && !contains(question.title, " ")) return question.title;
    const Strings words = split_words(question.question);
    return words.empty() ? "confirm" : remove_suffix(to_lower(words.front()), "?");
  }
  const char* action_style() const { return question.destructive ? "error" : "bold warning"; }
  const char* keys() const { return question.allow_always ? "(y/a/n)" : "(y/n)"; }

  // A reference, so the question must outlive the form. It stays declared before `auto_confirm`,
  // whose initialiser reads it.
  const Question& question;
  Strings details;
  std::string target;
  std::optional<Seconds> auto_confirm =
      question.waits_for_answer ? std::nullopt : work::modes::get_auto_confirm_timeout(question.destructive);
};

const char* diff_style(const DiffLine& line) {
  if (line.is_change()) return line.kind == DiffLine::Kind::added ? "question.add" : "question.delete";
  return line.kind == DiffLine::Kind::hunk_header ? "question.hunk" : body_style;
}

// No value means that the key is no answer and the wait goes on. Enter denies, case is ignored,
// and the letter a counts if always is on offer.
std::optional<Answer> answer_of(const terminal::Key& key, bool allow_always) {
  if (terminal::cancels(key) || key.name == "enter") return Answer::no;
  const std::string letter = key.name == "text" ? first_chars(to_lower(trim(key.text)), 1) : "";
  if (letter == "y") return Answer::yes;
  if (letter == "n") return Answer::no;
  if (letter == "a" && allow_always) return Answer::always;
  return std::nullopt;
}

/// No value when the user could not be asked, which it says. A key answers only when it stands alone; what is typed
/// at the question stays the person's, for the prompt.
std::optional<Answer> read_single_key_choice(const Form& form) {
  using Kind = tui::DeliberateKeys::Kind;
  const auto agent = runtime::get_agent(runtime::get_thread_agent_id());
  const Event stopped = agent ? agent->abort_event : Event();
  const Deadline confirms_itself(form.auto_confirm);
  tui::DeliberateKeys deliberate;
  // Takes what was typed before the question appeared, so that it does not answer it.
  deliberate.take_typed_ahead();
  // Runs on each way out, a busy terminal included, so typed text goes back for the prompt.
  const ScopeExit kept([&] { tui::keep_typed(deliberate.take_text()); });
  try {
    auto keys = terminal::hold("approval", {.timeout = 2s});
    while (!stopped.is_set() && !confirms_itself.expired()) {
      Seconds wait = confirms_itself.remaining();
      // Wakes for whichever comes first: with 10 s left and a held key due in 0.1 s, it waits 0.1
      // s. A key already due gives no wait.
      if (const auto due = deliberate.due()) wait = std::clamp<Seconds>(*due - Clock::now(), 0s, wait);
      const auto key = keys.read_key(wait, stopped);
      if (!key) {
        // Nothing followed the held key in time, so it may now count as a lone answer.
        if (const auto lone = deliberate.settle()) {
          if (const auto answer = answer_of(*lone, form.question.allow_always)) return answer;
        }
        continue;
      }
      if (key->name == "eof") return Answer::no;
      const auto verdict = deliberate.press(*key, keys.read_at());
      // A held key waits to see whether more follows, and a key that belongs to text is not an
      // answer.
      if (verdict.kind == Kind::held || verdict.kind == Kind::text) continue;
      if (const auto answer = answer_of(verdict.key.value_or(*key), form.question.allow_always)) return answer;
    }
    // Expiry approves, but a stop that came as well wins and denies.
    return confirms_itself.expired() && !stopped.is_set() ? Answer::yes : Answer::no;
  } catch (const terminal::TerminalBusy& busy) {
    console().print_format("[yellow]  {} denied — could not ask you: the terminal is held by {}[/]",
                           tui::symbols::ARROW_RR, or_default(busy.owner(), "another component"));
    return std::nullopt;
  }
}

Answer ask_with_menu(const Form& form) {
  Text text = Text("  ").add(fmt::format("{} - {}", form.action(), form.question.question), form.action_style());
  text.add("  " + form.target + "\n");
  std::string details;
  for (const auto& line : form.details) details += line + '\n';
  for (const DiffLine& line : classify_diff(details)) {
    text.add(is_blank(line.text) ? "" : fmt::format("  {}", line.text), diff_style(line)).add("\n");
  }
  console().print(text);

  std::vector<Choice> choices{{"y approve"}, {"n deny"}};
  if (form.question.destructive) {
    choices = {{"y delete"}, {"n cancel"}};
  } else if (form.question.allow_always) {
    // The indexes carry meaning below: approval is 0, refusal is last, and anything between is
    // always.
    choices.insert(choices.begin() + 1, {"a always"});
  }
  const size_t refusal = choices.size() - 1;
  // Starts on the refusal, and a dialog closed without a choice counts as one; the timeout takes
  // entry 0, the approval.
  const size_t chosen = select_dialog(choices, {.full_screen = false,
                                                .selected_index = refusal,
                                                .letter_shortcuts = true,
                                                .refresh_interval = 500ms,
                                                .auto_confirm = form.auto_confirm,
                                                .auto_confirm_index = 0})
                            .index.value_or(refusal);
  if (chosen == refusal) return Answer::no;
  return chosen == 0 ? Answer::yes : Answer::always;
}

Answer ask_with_key(const Form& form) {
  Text text = Text("  ").add(form.action(), "bold warning").add("  " + form.target + "\n");
  for (const auto& line : form.details) text.add("  " + line + "\n", body_style);
  console().print(text.add("  " + form.question.question, "dim").add(" ").add(form.keys()));
  return read_single_key_choice(form).value_or(Answer::no);
}

/// A card beside the live tables, on one line, with every line of what it asks to approve below it: an answer holds
/// for all of them.
Answer ask_compactly(const Form& form) {
  const std::string agent = runtime::acting_agent_id();
  // A target of 70 characters is shown whole; one of 71 becomes its first 67 and an ellipsis.
  const std::string shown = char_count(form.target) > 70 ? first_chars(form.target, 67) + "…" : form.target;

  const std::string action = or_default(split_once(form.question.title, " — ").first, "approve");
  Text text = Text("  ").add(fmt::format("{} {}", tui::symbols::WARN, action), form.action_style());
  text.add(" ").add(agent, "agent").add(": ").add(shown, "dim").add("  ").add(form.keys());
  Strings lines = form.details;
  // A shortened target is repeated in full below, so the user sees all that the answer covers.
  if (shown != form.target) lines.insert(lines.begin(), form.target);
  std::erase_if(lines, is_blank);
  for (const std::string& line : lines) text.add("\n    " + line, body_style);
  console().print(text);

  const auto answer = read_single_key_choice(form);
  // The reader has already printed why it could not ask.
  if (!answer) return Answer::no;
  const char* word = *answer == Answer::always ? "always (auto-approved for this session)"
                     : *answer == Answer::yes  ? "yes"
                                               : "no";
  console().print_format("[dim]  {} {}[/]", tui::symbols::ARROW_RR, word);
  return *answer;
}

}  // namespace

bool can_ask_user() { return seams().agents_view->is_open() || tui::stdin_is_terminal(); }

Answer blocking_approval_prompt(const Question& question) {
  const ScopeExit held_up = runtime::mark_awaiting_approval(runtime::acting_agent_id(), first_line(question.body));
  if (seams().agents_view->is_open()) {
    const std::string summary = fmt::format("{} — {}", question.title, question.question);
    // Stays false if the request fails, which denies. This way never gives always.
    bool approved = false;
    best_effort("ask approval in the Agents view", [&] {
      approved = seams().agents_view->request_approval(runtime::acting_agent_id(), summary, question.body);
    });
    return approved ? Answer::yes : Answer::no;
  }
  if (!tui::stdin_is_terminal()) {
    console().print("[yellow]Approval required but no interactive TTY available — denying.[/]");
    return Answer::no;
  }

  // Questions from several threads take turns; being recursive, the mutex lets a thread that holds
  // it ask again.
  static std::recursive_mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  runtime::pause_activity_status();
  // Read before the tables are paused, as it also chooses the card below.
  const bool beside_tables = seams().parallel_tables_live();
  // The tables come back after the status row, which returns with the keyboard, and so cover it again.
  const ScopeExit tables = beside_tables ? seams().pause_parallel_tables() : ScopeExit();
  const ScopeExit keyboard = pause_input_reader();
  const Form form(question);
  if (beside_tables) return ask_compactly(form);
  if (!is_main_thread()) return ask_with_key(form);
  const ScopeExit as_written = tui::authored_styles();
  return ask_with_menu(form);
}

}  // namespace qorvane::ui
