#include "ui/select_dialog.hpp"

#include "base/scope.hpp"
#include "tui/console.hpp"
#include "ui/dialog.hpp"

namespace qorvane::ui {
namespace {

void print_rows(const std::vector<Choice>& items, std::string_view title) {
  if (!title.empty()) tui::console().print(title, {.style = "bold"});
  for (const Choice& item : items) {
    tui::Text row = tui::Text("  ").add_markup(item.label);
    if (!item.description.empty()) row.add("  ").add_markup(item.description, "dim");
    tui::console().print(row);
  }
}

}  // namespace

Selection select_dialog(std::vector<Choice> items, DialogOptions options) {
  if (items.empty()) return {};
  if (!tui::stdin_is_terminal()) {
    print_rows(items, options.title);
    return {};
  }
  // What was typed before the dialog appeared is no answer to it, and stays the person's: it reaches the dialog as
  // typing, and goes back with all else typed there.
  Dialog dialog(std::move(items), std::move(options));
  const ScopeExit kept([&] { tui::keep_typed(dialog.take_typed()); });
  dialog.application().run();
  return dialog.result();
}

std::optional<size_t> choose_record(std::vector<Choice> rows, std::string title, const ChooseOptions& options) {
  if (!tui::stdin_is_terminal()) return std::nullopt;
  return select_dialog(std::move(rows), {.title = std::move(title),
                                         .full_screen = options.full_screen,
                                         .selected_index = options.selected_index,
                                         .search = options.search,
                                         .hint = options.search ? "Type to filter  ↑↓ navigate  ↵ select  Esc cancel"
                                                                : "↑↓ navigate  ↵ select  Esc/q cancel"})
      .index;
}

}  // namespace qorvane::ui
