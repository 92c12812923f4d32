/*
 * Puts the end of a turn into words and records it. Status follows from the exit reason and the
 * completion source. For a failed turn, `close_failed_turn` writes a note to the history and the
 * thread and keeps the question in the state, while `harvest_agent_reply` looks for the text to
 * hand on. Both look through the history from its newest message back.
 */
#include "engine/turn_result.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::engine {
namespace {

/// The newest user message, unless an assistant message follows it.
std::optional<std::string> unanswered_question(const Json::Array& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    const std::string& role = (*message)["role"].str();
    if (role == "assistant") break;
    // Messages of other roles are passed over, so a question followed only by tool results still
    // counts as unanswered.
    if (role == "user") return runtime::stringify_message_content((*message)["content"]);
  }
  return std::nullopt;
}

// Assistant messages whose text is blank are skipped, so an older one with prose can be found; the
// result is empty when there is none.
std::string last_prose(const Json::Array& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if ((*message)["role"].str() != "assistant") continue;
    if (std::string text = trim(runtime::stringify_message_content((*message)["content"])); !text.empty()) return text;
  }
  return {};
}

}  // namespace

std::string_view to_string(CompletionSource source) {
  // Indexed by the enumerator's value, so the names must keep the enum's order; `at` throws for a
  // value beyond them.
  constexpr std::array names{"", "task_complete", "plan_submitted", "provider_done", "provider_stop"};
  return names.at(static_cast<size_t>(source));
}

std::string_view to_string(TaskStatus status) {
  // Bound to the order of `TaskStatus` in the same way.
  constexpr std::array names{"completed", "ended", "incomplete"};
  return names.at(static_cast<size_t>(status));
}

void TurnResult::record_reply(runtime::ChatHistory& history) const {
  if (!msg.empty() && !history_recorded) history.append(Json::object({{"role", "assistant"}, {"content", msg}}));
}

// Success alone is not completion: a successful turn with `provider_stop` is `ended`, and only
// `task_complete` makes it `completed`.
TaskStatus TurnResult::task_status() const {
  if (!success()) return TaskStatus::incomplete;
  return completion_source == CompletionSource::task_complete ? TaskStatus::completed : TaskStatus::ended;
}

void close_failed_turn(runtime::ChatHistory& history, runtime::Thread* thread, ExitReason reason, tui::Console* console,
                       runtime::AgentState& state, std::string_view error) {
  if (runtime::turn_status_of(reason) != TurnStatus::failed) return;
  const auto question = history.read(unanswered_question);
  // The note appended below is itself an assistant message, so a second call for the same failure
  // stops here.
  if (!question) return;

  // The inner trim drops leading blank lines, which would otherwise be taken as the first line:
  // "\n timeout \nmore" gives "timeout".
  const std::string detail = trim(first_line(trim(error)));
  const std::string_view label = runtime::exit_reason_text(reason);
  const std::string note = fmt::format(
      "[This turn ended without an answer: {}.{}{} The question above was NOT answered and is NOT in progress. Do not "
      "resume it on your own — a later message starts a new task unless the user asks for this one again.]",
      label, detail.empty() ? "" : " ", detail);
  history.append(Json::object({{"role", "assistant"}, {"content", note}, {"message_kind", "turn_failed"}}));
  if (thread) thread->push_back(runtime::Message::assistant(note));
  state.set("_unanswered_prompt",
            Json::object({{"text", first_chars(*question, 400)}, {"reason", to_string(reason)}, {"ts", unix_time()}}));
  // History, thread and state are written by now; a null console only skips the message to the
  // user.
  if (!console) return;
  best_effort("tell that the question was not answered", [&] {
    console->print_format(
        "[yellow]Your question was not answered ({}).[/yellow] [dim]“{}…” — it will not resume by itself; ask again "
        "to retry it.[/dim]",
        label, first_chars(collapse_spaces(*question), 60));
  });
}

std::string describe_exit_reason(const TurnResult& result) {
  return fmt::format("Agent loop did not complete: {}", runtime::exit_reason_text(result.exit_reason));
}

std::string harvest_agent_reply(const TurnResult* result, const runtime::ChatHistory& history) {
  if (result) {
    const std::string last_reply = result->state ? trim(result->state->text("lastReply")) : "";
    // `lastReply` was trimmed, so one of mere spaces counts as empty and gives way to `msg`; if
    // both are blank, the history decides.
    if (std::string reply = or_default(last_reply, trim(result->msg)); !reply.empty()) return reply;
  }
  return history.read(last_prose);
}

}  // namespace qorvane::engine
