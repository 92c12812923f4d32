/*
 * Turns a flat chat array into browsable exchanges, each a user message with the events that
 * follow it up to the next one. Rows carry a tally of replies and tool results, and the detail
 * view lays the same events out as a transcript. Both take their text from `visible_text` and
 * their colours from recorded outcomes. The exchanges only view the chat array, so it must outlive
 * the rows and stay unmodified while they are in use.
 */
#include "commands/sessions/history_browser.hpp"

#include <algorithm>
#include <span>

#include "base/utf8.hpp"
#include "tui/console.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::commands {
namespace {

using ui::LineState;

constexpr std::string_view gap = "  •  ";

// `events` owns nothing: copying an exchange into a row's payload copies the view, not the
// messages.
struct Exchange {
  std::string prompt;
  std::span<const Json> events;
};

bool is_assistant(const Json& event) { return event["role"].str() == "assistant"; }
bool is_tool_event(const Json& event) { return is_one_of(event["role"].str(), {"tool", "shell", "knowledge"}); }

/// Only what the event recorded counts.
LineState verdict(const Json& event) {
  // A tool event without an `ok` field falls through to the next line and gets no verdict, neither
  // success nor failure.
  if (is_tool_event(event) && event.has("ok")) return event["ok"].truthy() ? LineState::ok : LineState::failed;
  return is_assistant(event) && event["message_kind"].str() == "turn_failed" ? LineState::failed : LineState::none;
}

// Adds up yes-or-no tests as 0 or 1. `tools` may exceed `succeeded` plus `failed`, because events
// without a verdict count only as tools.
struct Tally {
  int replies = 0;
  int tools = 0;
  int succeeded = 0;
  int failed = 0;
  bool turn_failed = false;

  explicit Tally(std::span<const Json> events) {
    for (const Json& event : events) {
      const LineState state = verdict(event);
      replies += is_assistant(event) && !visible_text(event).empty();
      tools += is_tool_event(event);
      succeeded += state == LineState::ok;
      // The role test keeps a failed assistant turn out of the tool failures; it is recorded in
      // `turn_failed` instead.
      failed += is_tool_event(event) && state == LineState::failed;
      turn_failed |= is_assistant(event) && state == LineState::failed;
    }
  }

  // Successes are listed only next to failures, as in "1 failed  •  2 ok". Without failures
  // `row_of` puts them in the row's status.
  std::string counts() const {
    return join_present({count_noun(replies, "AI reply", "AI replies"), count_noun(tools, "tool event"),
                         failed > 0 ? fmt::format("{} failed", failed) : "",
                         failed > 0 && succeeded > 0 ? fmt::format("{} ok", succeeded) : ""},
                        gap);
  }
  std::string failures() const {
    return join_present({failed > 0 ? count_noun(failed, "tool") + " failed" : "", turn_failed ? "turn failed" : ""},
                        ", ");
  }
};

ui::UIItem row_of(const Exchange& exchange, size_t position) {
  const Tally tally(exchange.events);
  ui::UIItem row{.key = fmt::format("session-{}", position),
                 .title = or_default(first_chars(collapse_spaces(exchange.prompt), 110), "(empty prompt)"),
                 .subtitle = tally.counts(),
                 .badge = "Session",
                 .payload = exchange};
  // Failures take precedence: one failed and two successful tools give an error status that does
  // not mention the two.
  if (const std::string failures = tally.failures(); !failures.empty()) {
    row.status = "✗ " + failures;
    row.status_style = "class:error";
  } else if (tally.succeeded > 0) {
    row.status = fmt::format("✓ {} ok", tally.succeeded);
    row.status_style = "class:success";
  }
  // Built after the status, so a search for "failed" finds such rows. It uses the whole prompt,
  // not the title cut to 110 characters.
  row.search_text = exchange.prompt + " " + row.status;
  for (const Json& event : exchange.events) row.search_text += " " + visible_text(event);
  return row;
}

std::string failure_detail(const Json& event) {
  const double elapsed = event["elapsed"].as_double();
  // Short runs show no time: 1.9 seconds is left out, 2 seconds prints as "2.0s".
  return join_present({event["returncode"].is_null() ? "" : "exit " + event["returncode"].text(),
                       first_chars(collapse_spaces(event["extra"]["error"].text()), 120),
                       elapsed >= 2 ? fmt::format("{:.1f}s", elapsed) : ""},
                      gap);
}

std::string heading_of(const Json& event, int reply_number) {
  if (is_assistant(event)) {
    return join_present({fmt::format("AI REPLY {}", reply_number), to_upper(event["message_kind"].str())}, gap);
  }
  std::string role = to_upper(event["role"].str_or("event"));
  if (!is_tool_event(event)) return role;
  const Json& trace = event["trace"];
  // The event's own names come before those in its trace, and a display name before the tool's
  // plain name.
  const std::string name =
      event["display_name"].str_or(event["tool_name"].str_or(trace["display_name"].str_or(trace["tool"].str())));
  return join_present({role, name, verdict(event) == LineState::failed ? failure_detail(event) : ""}, gap);
}

}  // namespace

std::string visible_text(const Json& message) {
  // Looks through `content`, `reply`, `msg` and `text` and stops at the first that is not null,
  // even if that is an empty string.
  const Json* value = &message["content"];
  for (const char* key : {"reply", "msg", "text"}) {
    if (value->is_null()) value = &message[key];
  }
  if (value->is_null() || value->is_string()) return value->str();
  Strings texts;
  // A part may be a plain string or an object with its text under `text` or `content`. When no
  // part yields text, the value's JSON is returned, so the message still shows up.
  for (const Json& part : value->items()) texts.push_back(part.str_or(part["text"].str_or(part["content"].str())));
  return or_default(join_present(texts, "\n"), value->pretty());
}

std::vector<ui::UIItem> conversation_rows(const Json::Array& chat) {
  std::vector<ui::UIItem> rows;
  size_t end = chat.size();
  // Walks backwards, so the latest exchange comes first, and `end` marks where the current one
  // stops. With the roles user, assistant, tool, user, assistant, position 3 takes event 4, then
  // position 0 takes events 1 and 2. Messages before the first user message land in no row.
  // Comparing before decrementing lets the loop reach index 0 without wrapping.
  for (size_t at = end; at-- > 0;) {
    if (chat[at]["role"].str() != "user") continue;
    rows.push_back(row_of({visible_text(chat[at]), std::span(chat).subspan(at + 1, end - at - 1)}, at));
    end = at;
  }
  return rows;
}

ui::UIDetail conversation_detail(const ui::UIItem& row) {
  const auto& [prompt, events] = std::any_cast<const Exchange&>(row.payload);
  ui::UIDetail detail{.title = or_default(first_chars(first_line(prompt), 100), "Conversation"),
                      .subtitle = "Session",
                      .kind = ui::DetailKind::timeline,
                      .collapsible = true};
  const auto add_section = [&](const std::string& heading, const std::string& text, const char* style,
                               LineState state) {
    detail.lines.push_back({heading, ui::heading_style, state});
    for (const std::string& line : split_lines(text)) detail.lines.push_back({line, style, state});
  };
  add_section("PROMPT", prompt, "class:accent", LineState::none);
  int replies = 0;
  for (const Json& event : events) {
    const std::string text = visible_text(event);
    // Skipped before counting, so the reply numbers agree with the tally in the row, which also
    // ignores assistant messages without text.
    if (text.empty()) continue;
    replies += is_assistant(event);
    const bool code = is_one_of(event["role"].str(), {"tool", "shell"});
    detail.lines.emplace_back();
    add_section(heading_of(event, replies), text, code ? "class:detail.code" : "class:detail", verdict(event));
  }
  return detail;
}

void browse_history(const Json::Array& chat) {
  const std::vector<ui::UIItem> rows = conversation_rows(chat);
  if (rows.empty()) {
    return tui::console().print(
        "[dim]No conversations in the current session yet. Use /told log to inspect the project prompt journal.[/]");
  }
  // The loader refers to the local `rows`, and their payloads view `chat`; both have to stay alive
  // while the browser is open.
  ui::browse({.title = "Conversation History",
              // A copy on purpose: the browser may load the rows more than once.
              .load_items = [&] { return rows; },  // NOLINT(performance-no-automatic-move)
              .load_detail = conversation_detail,
              .empty_message = "No conversations in the current session.",
              .presentation = ui::Presentation::timeline,
              .pane_labels = {{"CONVERSATIONS", "TRANSCRIPT"}},
              .collapsible_detail = true});
}

}  // namespace qorvane::commands
