/*
 * Turns raw text into a styled detail in two passes: UIDetail::text splits the content into lines,
 * then a pass chosen by the text kind sets line styles without changing any text. Sections are
 * split one by one instead and joined under styled headings.
 */
#include "ui/browser/details.hpp"

#include "ui/diff_lines.hpp"

namespace qorvane::ui {
namespace {

constexpr const char* code_style = "class:detail.code";

void style_diff(UIDetail& detail, std::string_view content) {
  using enum DiffLine::Kind;
  // The iterator moves in step with the classified lines, so classify_diff must not yield more
  // entries than UIDetail::text made lines from the same content.
  auto line = detail.lines.begin();
  for (const DiffLine& classified : classify_diff(content)) {
    if (classified.kind == added) line->style = added_style;
    if (classified.kind == deleted) line->style = deleted_style;
    if (classified.kind == hunk_header) line->style = heading_style;
    ++line;
  }
}

void style_markdown(UIDetail& detail) {
  bool fenced = false;
  for (UILine& line : detail.lines) {
    const std::string start = trim_left(line.text);
    const bool fence = start.starts_with("```");
    if (fence) fenced = !fenced;
    // The fence flag has already flipped here, so a closing fence leaves `fenced` false and needs
    // its own test to be styled as code. Indentation is tested on the untrimmed text and before
    // headings, which makes "    # x" code.
    if (fence || fenced || line.text.starts_with("    ") || start.starts_with("> ")) {
      line.style = code_style;
    } else if (start.starts_with('#')) {
      line.style = heading_style;
    } else if (starts_with_any(start, {"- ", "* ", "+ "})) {
      line.style = "class:accent";
    }
  }
}

}  // namespace

UIDetail text_detail(std::string title, std::string_view content, std::string subtitle, TextKind kind) {
  UIDetail detail = UIDetail::text(std::move(title), content, std::move(subtitle));
  switch (kind) {
    case TextKind::text:
      break;
    case TextKind::diff:
      detail.kind = DetailKind::diff;
      style_diff(detail, content);
      break;
    case TextKind::markdown:
      detail.kind = DetailKind::document;
      style_markdown(detail);
      break;
    case TextKind::json:
      detail.kind = DetailKind::code;
      for (UILine& line : detail.lines) line.style = code_style;
      break;
  }
  return detail;
}

UIDetail multisection_detail(std::string title, const std::vector<std::pair<std::string, std::string>>& sections,
                             std::string subtitle) {
  UIDetail detail{.title = std::move(title), .subtitle = std::move(subtitle), .kind = DetailKind::sections};
  for (const auto& [heading, content] : sections) {
    // A blank line separates sections but does not precede the first.
    if (!detail.lines.empty()) detail.lines.emplace_back();
    detail.lines.push_back({heading, heading_style});
    std::ranges::copy(UIDetail::text("", content).lines, std::back_inserter(detail.lines));
  }
  return detail;
}

}  // namespace qorvane::ui
