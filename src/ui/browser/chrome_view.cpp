/*
 * Builds the text around the browser's panes: the header, the pane titles, the help, the footer
 * and the assistant's prompt. Each function reads the BrowserModel and returns styled Text without
 * changing the model, so a new width or state takes effect at the next call. Widths are counted in
 * cells, and where space is short, titles are cropped and hints dropped. The footer shows a status
 * if there is one, and otherwise the key hints that mode_hints picks for the state of the panes.
 */
#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "ui/browser/views.hpp"

namespace qorvane::ui {
namespace {

using tui::Text;

struct Hint {
  std::string key;
  std::string label;
};
using Hints = std::vector<Hint>;

// Labels given in the options win over those that go with the presentation.
std::pair<std::string, std::string> pane_labels(const BrowserOptions& options) {
  if (options.pane_labels) return *options.pane_labels;
  if (options.presentation == Presentation::timeline) return {"CONVERSATIONS", "EVIDENCE STREAM"};
  if (options.presentation == Presentation::document) return {"LIBRARY", "DOCUMENT"};
  return {"RESOURCES", "INSPECTOR"};
}

std::string detail_suffix(const BrowserModel& model) {
  const DetailPane& pane = model.detail;
  if (model.help_open) return "  SHORTCUTS";
  if (!pane.detail()) return "";
  // The title may take a third of the screen but is not held below 12 cells: 90 columns give it
  // 30, and 30 columns give it 12 rather than 10.
  std::string title =
      "  " + tui::truncate_display(plain_line(pane.detail()->title), std::max(model.size().columns / 3, 12));
  if (pane.query().empty()) return title;
  // The current match is -1 when nothing was found, so the added one shows "FIND 0/0"; the third
  // of seven shows "3/7".
  return fmt::format("{}  ·  FIND {}/{}", title, pane.current_match() + 1, pane.matches().size());
}

void add_action_hints(Hints& hints, const BrowserOptions& options) {
  for (const UIAction& action : options.actions) {
    // The primary action is left out because the list's hints already show it beside the Enter
    // sign, under its own label.
    if (action.name != options.primary_action) hints.push_back({action.key, action.label});
  }
}

Hints mode_hints(const BrowserModel& model) {
  // A folding detail has keys of its own, so this case comes first and leaves out the actions and
  // the find.
  if (model.detail.folding() && model.detail_active()) {
    return {{"↑↓", "Scroll"}, {"[/]", "Section"},           {"↵", "Expand/Collapse"},
            {"p", "Next"},    {"x", "Expand/Collapse all"}, {"Esc", "Back"}};
  }
  const bool finding = !model.detail.query().empty();
  if (model.in_narrow_detail()) {
    // While a find is on, Esc is labelled as clearing it, not as going back.
    Hints hints = finding ? Hints{{"Esc", "Clear Find"}, {"n/N", "Match"}} : Hints{{"Esc", "Back"}};
    hints.insert(hints.end(), {{"↑↓", "Scroll"}, {"[/]", "Section"}, {"Pg", "Page"}});
    add_action_hints(hints, model.options);
    return hints;
  }
  Hints hints = {{"↑↓", "Navigate"}, {"↵", model.options.primary_label}};
  if (model.options.searchable) hints.push_back({"/", "Find"});
  add_action_hints(hints, model.options);
  if (model.is_wide()) hints.push_back({"Tab", "Focus"});
  if (model.detail_active()) hints.push_back({"[/]", "Section"});
  if (model.detail_active() && finding) hints.push_back({"n/N", "Match"});
  hints.insert(hints.end(), {{"?", "Keys"}, {"Esc", "Close"}});
  return hints;
}

}  // namespace

// Line ends and tabs become single spaces, so that a title or status of several lines still fits a
// single row.
std::string plain_line(std::string_view text) { return replace_all(replace_all(plain(text), "\n", " "), "\t", " "); }

Text browser_header(const BrowserModel& model) {
  const size_t shown = model.rows().size();
  // Shows "3/20" when a find has narrowed the list, and just "20" when all items are shown.
  const std::string scope =
      (shown < model.item_count() ? fmt::format("{}/", shown) : "") + std::to_string(model.item_count());
  const std::string meta = fmt::format("    {}  ·  {}", scope, model.in_narrow_detail() ? "DETAIL" : "BROWSE");
  // A long title gives way, visibly, before the count and the state do.
  const int room = model.size().columns - 1 - cell_width("  QORVANE  /  ") - cell_width(meta);
  // At 80 columns with all of 20 items shown in the list, the brand and slash take 14 cells and
  // the count and state 17. One more is kept free, so the title gets 80 - 1 - 14 - 17 = 48. Its
  // limit does not go below 8, even if the line then runs over.
  return Text("  QORVANE", "class:header.brand")
      .add("  /  ", "class:header.path")
      .add(tui::crop_cells(to_upper(plain(model.options.title)), std::max(room, 8)), "class:header")
      .add(meta, "class:header.meta");
}

Text pane_header(const BrowserModel& model, Pane pane) {
  const auto [list_label, detail_label] = pane_labels(model.options);
  // Comparing the two truths gives the focus style to exactly one pane: the detail when it is
  // active, the list when it is not.
  const bool focused = model.detail_active() == (pane == Pane::detail);
  return Text(pane == Pane::list ? fmt::format("  {}  {}", list_label, model.rows().size())
                                 : fmt::format("  {}{}", detail_label, detail_suffix(model)),
              focused ? "class:pane.header.focus" : "class:pane.header");
}

Text help_screen(const BrowserModel& model) {
  const BrowserOptions& options = model.options;
  Text text = Text(" KEYBOARD\n", "class:help.heading").add(" " + repeat("─", 39) + "\n", "class:border");
  const auto row = [&](std::string_view heading, std::string_view body) {
    text.add(fmt::format(" {}\n", to_upper(heading)), "class:help.heading")
        .add(fmt::format("   {}\n\n", body), "class:help");
  };
  row("Navigation", "↑/↓ or j/k  move    g/G  first/last    PgUp/PgDn  page");
  row("View", "Enter  open/focus    Tab  switch pane    [/ ]  section");
  if (options.collapsible_detail) {
    row("Read",
        "↑/↓  scroll    [/]  select section    Enter  expand/collapse    p  read next    x  expand/collapse all");
  }
  if (options.searchable) row("Search", "/  find in focused pane    n/N  next/previous match");
  if (options.assistant_handler) row(options.assistant_label, "a  focus input    Enter  submit    Esc  return");
  Strings actions;
  // Unlike the footer, this lists the primary action too, with its own key.
  for (const UIAction& action : options.actions) actions.push_back(action.key + "  " + action.label);
  if (!actions.empty()) row("Actions", join(actions, "    "));
  row("Close", "?  close help    q  close screen");
  return text;
}

Text browser_footer(const BrowserModel& model) {
  if (!model.status.empty()) {
    // The 13 cells are the leading blank, the 11 of "  Esc Close" and one left free, so 80 columns
    // leave 67 for the status. The floor of 24 columns keeps the room at 11 or more.
    const int room = std::max(model.size().columns, 24) - 13;
    return Text(" " + tui::truncate_display(plain_line(model.status), room, "…"), model.status_style)
        .add("  Esc Close", "class:footer");
  }
  Hints hints = mode_hints(model);
  if (model.options.assistant_handler && !model.assistant_active) hints.insert(hints.end() - 1, {"a", "Ask AI"});
  // Where they do not all fit, those before the last two give way, last first: "? Keys" lists them all, and the
  // way out stays in sight.
  const auto width = [](const Hints& each) {
    // Each hint is charged a separator of 3 cells, but the first is drawn after a single blank,
    // hence the 2 taken off at the end. "? Keys" alone counts 3 + 1 + 1 + 4 - 2 = 7, just as " ?
    // Keys" is drawn.
    int cells = 0;
    for (const Hint& hint : each) cells += 3 + cell_width(hint.key) + 1 + cell_width(hint.label);
    return cells - 2;
  };
  // The size test also keeps `end() - 3` inside the vector.
  while (hints.size() > 2 && width(hints) >= model.size().columns)
    hints.erase(hints.end() - 3);  // the last cell stays blank
  Text text;
  for (const Hint& hint : hints) {
    text.add(text.empty() ? " " : " · ", "class:footer")
        .add(hint.key, "class:footer.key")
        .add(" " + hint.label, "class:footer");
  }
  return text;
}

Text assistant_prompt(const BrowserModel& model) {
  const BrowserOptions& options = model.options;
  std::string hint = model.assistant_busy ? "Working…" : options.assistant_placeholder;
  const int room = model.size().columns - cell_width(options.assistant_label) - 6;  // the blanks around both
  // Cuts whole parts from the end, at the dot between them, before any letters are cropped: "Ask
  // ·  Enter  ·  Esc" first loses "Esc". A hint with no dot left is cropped below.
  for (size_t cut; cell_width(hint) > room && (cut = hint.rfind("  ·  ")) != std::string::npos;) hint.resize(cut);
  return Text(fmt::format("  {}  {}  ", options.assistant_label, tui::crop_cells(hint, std::max(room, 1))),
              "class:assistant.prompt");
}

}  // namespace qorvane::ui
