/*
 * Condenses the messages dropped from a history into a short text listing what the user asked, and
 * reads that text back when the history is cut again. A digest found at the head of the dropped
 * messages is parsed, extended with the newer asks and rendered anew, so repeated cuts add up in
 * one digest instead of nesting.
 */
#include "sessions/older_summary.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/lists.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::sessions {
namespace {

constexpr std::string_view message_heading = "[resumed session context]\n";
constexpr std::string_view bullet = "\n  - ";
constexpr size_t shown_asks = 12;
constexpr size_t ask_chars = 160;

struct Digest {
  size_t messages = 0;
  size_t unlisted_asks = 0;
  Strings asks;

  std::string text() const {
    if (asks.empty()) return {};
    const auto shown = last_items(asks, shown_asks);
    // With 3 unlisted from before and 15 asks held, the last 12 are shown and 3 + 15 - 12 = 6 are
    // reported as omitted.
    const size_t omitted = unlisted_asks + asks.size() - shown.size();
    std::string text = fmt::format("Earlier in this session ({} older turn(s) omitted), the user asked:", messages);
    if (omitted > 0) text += fmt::format("{}… ({} earlier ask(s) omitted)", bullet, omitted);
    for (const std::string& ask : shown) text.append(bullet).append(ask);
    return text;
  }

  /// The reverse of `text`. A summary in other words counts as one ask.
  static Digest parse(const std::string& summary) {
    // Must match the wording that `text` produces, including the optional omitted line; change
    // both together.
    static const Regex form(R"(Earlier in this session \((\d{1,9}) .*(?:\n  - … \((\d{1,9}) earlier .*)?\n  - )");
    const auto head = form.match(summary);
    if (!head) return {.asks = {clip(collapse_spaces(summary), ask_chars, "…")}};
    const auto count = [&](size_t group) { return static_cast<size_t>(parse_int(head->view(group)).value_or(0)); };
    return {count(1), count(2), split(std::string_view(summary).substr(head->end()), bullet)};
  }
};

}  // namespace

std::string older_summary(std::span<const Json> dropped) {
  Digest digest;
  if (const std::string earlier = restored_summary(dropped); !earlier.empty()) {
    digest = Digest::parse(earlier);
    // The digest message itself is not a turn, so it is left out of the count.
    dropped = dropped.subspan(1);
  }
  digest.messages += dropped.size();
  for (const Json& message : dropped) {
    if (message["role"].str() != "user") continue;
    const std::string ask = collapse_spaces(message["content"].text());
    // `parse` splits on the bullet, so an ask must not contain it.
    if (!ask.empty()) digest.asks.push_back(clip(ask, ask_chars, "…"));
  }
  return digest.text();
}

Json older_summary_message(const std::string& summary) {
  return Json::object({{"role", "knowledge"}, {"content", std::string(message_heading) + summary}});
}

std::string restored_summary(std::span<const Json> history) {
  if (history.empty() || history.front()["role"].str() != "knowledge") return {};
  const std::string& content = history.front()["content"].str();
  return content.starts_with(message_heading) ? content.substr(message_heading.size()) : "";
}

}  // namespace qorvane::sessions
