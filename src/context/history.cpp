/*
 * Derives from the chat history the messages sent to the backend, two prompt sections and the list
 * of recent direct commands. Long histories are cut to their newest messages, with one line
 * summing up the rest. `HistoryCounts` saves scanning the old part at each step: it is updated as
 * the history grows and passed in, and where it is absent or does not cover the length asked for,
 * the messages are scanned instead.
 */
#include "context/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "base/lists.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/short_memory.hpp"
#include "runtime/thread.hpp"

namespace qorvane::context {
namespace {

// Also a lower bound in `full_history_window`, so raising it makes more messages be kept in full.
constexpr size_t conversation_lines = 20;
constexpr size_t conversation_line_chars = 300;
constexpr size_t knowledge_lines = 5;
constexpr size_t knowledge_line_chars = 500;
constexpr size_t direct_command_chars = 200;

std::string role_of(const Json& message) { return message["role"].str_or("user"); }

std::string text_of(const Json& message) { return runtime::stringify_message_content(message["content"]); }

/// Without copying the role: the whole of a long session's history is counted at every step.
bool has_role(const Json& message, std::string_view role) {
  // An absent role counts as `user`, as in `role_of`; the two must agree, or counts and views
  // would differ.
  const std::string& given = message["role"].str();
  return given.empty() ? role == "user" : given == role;
}

// Gives, for example, `[Earlier context: 4 user messages, started with 'fix the build', AI
// performed 5 actions]`. Without a user message the quote is left out, and without an assistant
// message the actions are.
std::string earlier_context(ChatMessages old, const HistoryCounts* counts) {
  const auto is_user = [](const Json& message) { return has_role(message, "user"); };
  const auto is_action = [](const Json& message) { return has_role(message, "assistant"); };
  const bool counted = counts && counts->covers(old.size());
  const size_t users = counted ? counts->users(old.size()) : std::ranges::count_if(old, is_user);
  Strings parts = {fmt::format("{} user messages", users)};
  std::optional<size_t> first;
  if (counted) {
    // The counts know the first user message of the whole history, which may lie behind the old
    // part. If it is at 12 and `old` has 10 messages, `users` is 0 and nothing is quoted.
    first = users > 0 ? counts->first_user() : std::nullopt;
  } else if (const auto found = std::ranges::find_if(old, is_user); found != old.end()) {
    first = found - old.begin();
  }
  if (first) parts.push_back(fmt::format("started with '{}'", first_chars(text_of(old[*first]), 80)));
  const size_t actions = counted ? counts->actions(old.size()) : std::ranges::count_if(old, is_action);
  if (actions > 0) parts.push_back(fmt::format("AI performed {} actions", actions));
  return fmt::format("[Earlier context: {}]", join(parts, ", "));
}

std::string_view speaker_label(std::string_view role) {
  if (role == "user") return "User";
  if (role == "knowledge") return "Context";
  if (role == "tool") return "Tool";
  return role == "shell" ? "Terminal" : "AI";
}

}  // namespace

ChatMessages history_without_current_turn(ChatMessages history, std::string_view input) {
  // The last message goes only if it is the user's and equals the input, both trimmed. The result
  // is a view of the same messages, not a copy.
  const bool ends_with_input =
      !history.empty() && role_of(history.back()) == "user" && trim(text_of(history.back())) == trim_view(input);
  return ends_with_input ? history.first(history.size() - 1) : history;
}

void HistoryCounts::update(ChatMessages history) {
  // `users_` holds one entry more than there are messages counted. After 10 messages it has 11, so
  // a history of 8 gives 9 < 11 and starts the counts over.
  if (history.size() + 1 < users_.size()) *this = {};
  // Running totals: for the roles user, assistant, user, `users_` becomes 0, 1, 1, 2 and
  // `actions_` 0, 0, 1, 1, so the count for any first part is a single lookup. Messages already
  // counted are not read again, so a history may only grow at its end.
  for (size_t at = users_.size() - 1; at < history.size(); ++at) {
    const bool user = has_role(history[at], "user");
    if (user && !first_user_) first_user_ = at;
    if (has_role(history[at], "knowledge")) knowledge_.push_back(at);
    users_.push_back(users_.back() + (user ? 1 : 0));
    actions_.push_back(actions_.back() + (has_role(history[at], "assistant") ? 1 : 0));
  }
}

Json::Array compress_conversation(ChatMessages history, size_t max_messages, const HistoryCounts* counts) {
  if (history.size() <= max_messages) return {history.begin(), history.end()};
  // The summary comes on top of the limit: 50 messages with a limit of 20 give one line for the
  // first 30 and then the last 20, 21 in all.
  const size_t old = history.size() - max_messages;
  Json::Array messages = {
      Json::object({{"role", "knowledge"}, {"content", earlier_context(history.first(old), counts)}})};
  std::ranges::copy(history.subspan(old), std::back_inserter(messages));
  return messages;
}

Json prepare_history_for_backend(ChatMessages history, const HistoryCounts* counts) {
  const auto max_messages = static_cast<size_t>(foundation::config_int("history_max_messages"));
  const int64_t limit = foundation::config_int("message_truncate");
  Json prepared = Json::array();
  for (const Json& message : compress_conversation(history, max_messages, counts)) {
    const std::string role = role_of(message);
    std::string text = text_of(message);
    if (role == "tool")
      text = fmt::format("Tool result ({}): {}", message["tool_name"].str_or(message["name"].str_or("tool")), text);
    if (role == "shell") text = "Terminal output: " + text;
    // Trimmed after the labels are added, so that they count towards the limit as well.
    text = runtime::trim_text(text, limit);
    if (is_blank(text)) continue;
    // The roles `knowledge`, `tool` and `shell` are sent as `assistant`; the label in the text
    // still tells tool and shell output apart.
    prepared.push_back(Json::object(
        {{"role", is_one_of(role, {"knowledge", "tool", "shell"}) ? "assistant" : role}, {"content", text}}));
  }
  return prepared;
}

// Collects the commands given since the last regular answer, keeping the newest `limit` of them.
// Plain user messages and failed turns are passed over; any other assistant, tool or knowledge
// message ends the walk.
Json pending_direct_commands(ChatMessages history, size_t limit) {
  Json::Array commands;
  Json returncode;
  for (const Json& message : history | std::views::reverse) {
    const std::string role = role_of(message);
    if (role == "shell") {
      // Going backwards, the output is met before its command, so the code is held until then. It
      // is cleared after use, and a command without output gets null.
      returncode = message["returncode"];
    } else if (role == "user" && message["input_kind"].str() == "shell") {
      const std::string command = first_chars(collapse_spaces(text_of(message)), direct_command_chars);
      if (!command.empty() && commands.size() < limit)
        commands.push_back(Json::object({{"command", command}, {"returncode", returncode}}));
      returncode = nullptr;
    } else if (role != "user" && !(role == "assistant" && message["message_kind"].str() == "turn_failed")) {
      break;
    }
  }
  // Found newest first, so they are turned back: `ls` with 0 and then `make` with 2 come out in
  // that order.
  std::ranges::reverse(commands);
  return commands;
}

size_t full_history_window() {
  // One more for the current input, which the views leave out.
  return std::max(static_cast<size_t>(foundation::config_int("history_max_messages")), conversation_lines) + 1;
}

// Keeps what is still read from messages outside the full window: roles for the counts, the kinds
// and the return code for `pending_direct_commands`, and the content of user and knowledge
// messages, which are quoted.
Json outline_message(const Json& message) {
  Json outline = Json::object();
  for (const std::string_view key : {"role", "message_kind", "input_kind", "returncode"}) {
    if (message.has(key)) outline.set(key, message[key]);
  }
  if (is_one_of(role_of(message), {"user", "knowledge"})) outline.set("content", message["content"]);
  return outline;
}

std::string build_conversation_section(ChatMessages history) {
  if (history.empty()) return "(no history)";
  Strings lines;
  for (const Json& message : last_items(history, conversation_lines)) {
    lines.push_back(fmt::format("  [{}] {}", speaker_label(message["role"].str()),
                                first_chars(text_of(message), conversation_line_chars)));
  }
  return join(lines, "\n");
}

std::string build_memory_section(std::string_view short_term_memory, ChatMessages history,
                                 const HistoryCounts* counts) {
  Strings lines;
  if (!is_blank(short_term_memory)) lines.emplace_back("[Session Memory]");
  for (const std::string_view line : line_views(short_term_memory)) {
    if (!is_blank(line)) lines.push_back("  " + trim(line));
  }
  std::vector<const Json*> learned;
  if (counts && counts->covers(history.size())) {
    for (const size_t at : counts->knowledge()) {
      // The counts may come from a longer history than the one given, such as one that still has
      // the current turn, so positions past the end are skipped.
      if (at < history.size()) learned.push_back(&history[at]);
    }
  } else {
    for (const Json& message : history) {
      if (has_role(message, "knowledge")) learned.push_back(&message);
    }
  }
  if (!learned.empty()) lines.emplace_back("[Learned Knowledge]");
  for (const Json* message : last_items(learned, knowledge_lines)) {
    const std::string text = first_chars(text_of(*message), knowledge_line_chars);
    // An empty text is left out after the last five were chosen, so no older one takes its place.
    if (!text.empty()) lines.push_back("  " + text);
  }
  return or_default(join(lines, "\n"), "(empty)");
}

}  // namespace qorvane::context
