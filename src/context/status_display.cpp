/*
 * Builds the dim markup shown during a compaction and keeps it on screen. The display draws its
 * text on construction, and each update draws it again with one line of progress beneath. It uses
 * the host's status area, or the console when that area is missing or fails.
 */
#include "context/status_display.hpp"

#include <fmt/format.h>

#include "context/compaction.hpp"
#include "context/summariser.hpp"
#include "tui/markup.hpp"

namespace qorvane::context {

std::string compaction_status_text(bool automatic, int64_t usable, int64_t window) {
  Strings lines = {"Compacting session context… · Esc/Ctrl+C cancel"};
  if (automatic) {
    lines.push_back(fmt::format(
        "Auto-compact: the thread reached its {}-token trigger (usable {}) (window {}). Raise the trigger: /config "
        "budget thread compact_foreground <0-1>",
        with_thousands(compaction_thresholds(usable).trigger), with_thousands(usable), with_thousands(window)));
  }
  if (const std::string effort = SummarySettings::current().review_effort; effort != "none") {
    lines.push_back(fmt::format(
        "Summary review thinking: {}. Compact faster without it: /config compact_review_effort none", effort));
  }
  for (std::string& line : lines) line = tui::styled(line, "dim");
  return join(lines, "\n");
}

CompactionStatus::CompactionStatus(const runtime::LoopDeps& deps, std::string text)
    : deps_(deps), text_(std::move(text)) {
  show(text_, text_);
}

void CompactionStatus::update(const std::string& detail) {
  const std::string line = tui::styled(detail, "dim");
  show(text_ + "\n" + line, line);
}

void CompactionStatus::show(const std::string& whole, const std::string& news) {
  if (!deps_.render_terminal) return;
  // The old region ends before the next one opens, so that two are not shown at once.
  region_.run();
  if (deps_.status && best_effort("show the context status", [&] { region_ = deps_.status(whole); })) return;
  // Printed lines stay on the console, so just the news goes out, not the whole text again.
  best_effort("print the context news", [&] { deps_.console->print(news); });
}

}  // namespace qorvane::context
