/*
 * Turns a stretch of a thread into text of at most `budget` characters for the auxiliary model.
 * `summarize_actions` picks where to start, and `describe_message` reduces each message once to an
 * `Action` whose parts are already flattened. `fit` then renders those actions again and again
 * with less content until the total fits. If even the shortest form is too long, it drops whole
 * lines from the oldest end.
 */
#include "agents/supervision/action_summary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agents/supervision/side_call.hpp"
#include "base/utf8.hpp"
#include "runtime/aux_call.hpp"

namespace qorvane::agents::supervision {
namespace {

constexpr size_t recent_messages = 14;
constexpr size_t max_calls_shown = 6;
constexpr size_t omission_marker_room = 60;
constexpr int64_t min_budget = 200;

// Arguments may come as JSON text or as a parsed value, and both are accepted. Only the listed
// keys are shown, in this order, so a call reads like `name(path=a.cpp, limit=20)`, or just `name`
// when none of them has a value.
std::string describe_call(const Json& call) {
  const Json& function = call["function"];
  const Json& given = function["arguments"];
  const Json arguments = given.is_string() ? Json::parse_or_null(given.str()) : given;
  Strings pairs;
  for (const char* key : {"path", "file_path", "pattern", "query", "offset", "limit"}) {
    if (const std::string value = one_line(arguments[key], 100); !value.empty()) {
      pairs.push_back(fmt::format("{}={}", key, value));
    }
  }
  const std::string name = function["name"].str_or("?");
  return pairs.empty() ? name : fmt::format("{}({})", name, join(pairs, ", "));
}

/// A message, ready to be shown at any length.
struct Action {
  std::string lead;
  std::string content;
  std::string calls;

  // The limit cuts the content alone; the lead and the calls keep their full length at every
  // limit.
  std::string line(size_t limit) const { return join_present({lead, first_chars(content, limit), calls}, " "); }
};

Action describe_message(std::string_view label, const runtime::Message& message) {
  Strings calls;
  for (const Json& call : message.tool_calls()) {
    // Calls beyond the sixth are left out without a mark.
    if (calls.size() < max_calls_shown) calls.push_back(describe_call(call));
  }
  return {.lead = fmt::format("[{}] {}:", label, or_default(message.role(), "?")),
          .content = collapse_spaces(message.text()),
          .calls = calls.empty() ? "" : fmt::format("[calls: {}]", join(calls, ", "))};
}

std::string fit(const std::optional<Action>& anchor, const std::vector<Action>& actions, size_t budget) {
  std::string head;
  Strings lines;
  size_t total = 0;
  for (const size_t limit : {400, 200, 100, 40}) {
    head = anchor ? anchor->line(limit) : "";
    total = char_count(head);
    lines.clear();
    // The extra one stands for the newline that joins the line to its neighbour.
    for (const Action& action : actions) total += char_count(lines.emplace_back(action.line(limit))) + 1;
    if (total <= budget) break;
  }
  if (total > budget && lines.size() > 1) {
    // At least one line goes, since the total is already over budget, and the newest line always
    // stays. With a budget of 1000, lines are dropped until the total is at most 940, which leaves
    // 60 characters for the marker.
    auto kept = lines.begin();
    while (kept + 1 != lines.end() && total + omission_marker_room > budget) total -= char_count(*kept++) + 1;
    const std::string marker = fmt::format("[... {} earlier step(s) omitted for length ...]", kept - lines.begin());
    lines.insert(lines.erase(lines.begin(), kept), marker);
  }
  // The final cut takes the end of the text, so if it is still too long the anchor line suffers
  // first and the newest step survives.
  return last_chars(join_present({head, join(lines, "\n")}, "\n"), budget);
}

}  // namespace

std::string summarize_actions(const runtime::Thread& thread, size_t budget, std::optional<uint64_t> anchor) {
  size_t start = anchor ? 0 : thread.size() - std::min(thread.size(), recent_messages);
  std::optional<Action> anchor_action;
  if (const auto found = std::ranges::find(thread, anchor, &runtime::Message::id); found != thread.end()) {
    anchor_action = describe_message("anchor: earlier action", *found);
    // The anchor is shown as the head, so the numbered steps begin one after it. An anchor that
    // isn't found leaves `start` at 0.
    start = static_cast<size_t>(found - thread.begin()) + 1;
  }
  std::vector<Action> actions;
  for (size_t at = start; at < thread.size(); ++at) {
    actions.push_back(describe_message(fmt::format("step {}", at), thread[at]));
  }
  return fit(anchor_action, actions, budget);
}

// A configured value below 200, including a negative one, is raised to 200 before the cast to an
// unsigned type.
size_t action_budget() { return static_cast<size_t>(std::max(min_budget, runtime::aux_source_chars("critic"))); }

}  // namespace qorvane::agents::supervision
