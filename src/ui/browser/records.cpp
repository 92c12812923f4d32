/*
 * Splits text into detail lines, joins an item's searchable fields and strips markup from text.
 */
#include "ui/browser/records.hpp"

#include "base/regex.hpp"
#include "tui/fit.hpp"

namespace qorvane::ui {

UIDetail UIDetail::text(std::string title, std::string_view content, std::string subtitle, const std::string& style) {
  UIDetail detail{std::move(title), std::move(subtitle)};
  for (std::string& line : split_lines(content)) detail.lines.push_back({std::move(line), style});
  if (detail.lines.empty()) detail.lines.push_back({"(empty)"});
  return detail;
}

std::string UIItem::haystack() const {
  return fmt::format("{} {} {} {} {}", title, subtitle, status, badge, search_text);
}

std::string plain(std::string_view text) {
  static const Regex bracketed(R"(\[[^\]]+\])");
  // Sanitizing comes first, so that the bracket of an escape sequence is not taken for markup.
  // "[b]Hi[/b]" becomes "Hi", while "[]" stays, as a tag needs a character inside.
  const std::string clean = tui::sanitize(text);
  return contains(clean, "[") ? bracketed.replace(clean, "") : clean;
}

}  // namespace qorvane::ui
