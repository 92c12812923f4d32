#pragma once

#include "tui/canvas.hpp"
#include "ui/browser/model.hpp"

/// The drawing of a browser's state. The panes also keep their scroll positions in range and take the mouse.
namespace qorvane::ui {

void draw_list(const tui::Canvas& canvas, BrowserModel& model);
void draw_detail(const tui::Canvas& canvas, BrowserModel& model);

tui::Text browser_header(const BrowserModel& model);
tui::Text pane_header(const BrowserModel& model, Pane pane);
tui::Text help_screen(const BrowserModel& model);
tui::Text browser_footer(const BrowserModel& model);
/// The prompt of the assistant's line. Where the hint is too wide, its "  ·  " parts give way, last first, and a
/// single part left too wide is cut with an ellipsis.
tui::Text assistant_prompt(const BrowserModel& model);

/// `plain`, with line ends and tabs as blanks.
std::string plain_line(std::string_view text);

}  // namespace qorvane::ui
