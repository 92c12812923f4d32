/*
 * Keeps a list of completion entries next to the text they complete, and writes the highlighted
 * entry into the input. The constructor tidies the entries and measures the two columns. Each
 * highlight is built from the saved typed text, not from what the last highlight left, so stepping
 * doesn't pile entries up. Drawing settles the scroll position, and a mouse press reports an index
 * to the caller instead of changing the input here.
 */
#include "tui/editor/completion_menu.hpp"

#include "base/utf8.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {
namespace {

constexpr size_t most_rows = 10;
constexpr int padding = 2;

void draw_column(const Canvas& cell, std::string_view text, std::string_view style_class, bool current) {
  cell.filled(fmt::format("class:completion-menu.{}{}", style_class, current ? ".current" : ""))
      .put({1, 0}, crop_cells(text, std::max(cell.width() - padding, 0)));
}

}  // namespace

CompletionMenu::CompletionMenu(Completions entries, const TextInput& input)
    : entries_(std::move(entries)), typed_(input.text().substr(0, input.cursor())) {
  for (Completion& entry : entries_) {
    entry.text = sanitize(entry.text);
    // Clamped because highlight() and anchor() subtract it from the typed length, which would wrap
    // around below zero.
    entry.replaces = std::min(entry.replaces, typed_.size());
    entry.description = collapse_spaces(entry.description);
    value_cells_ = std::max(value_cells_, cell_width(entry.display) + padding);
    // Without descriptions the second column stays at 0 cells, with no padding of its own.
    if (entry.description.empty()) continue;
    description_cells_ = std::max(description_cells_, cell_width(entry.description) + padding);
  }
}

void CompletionMenu::highlight(std::optional<size_t> index, TextInput& input) {
  current_ = index;
  const Completion entry = index ? entries_[*index] : Completion{};
  // With "git ch" typed, an entry "checkout" that replaces 2 gives "git checkout". Text after the
  // cursor stays.
  input.replace(0, input.cursor(), typed_.substr(0, typed_.size() - entry.replaces) + entry.text);
}

void CompletionMenu::step(int delta, TextInput& input) {
  const size_t count = entries_.size();
  // The ring has one slot more than there are entries, and the last slot stands for the typed
  // text. With 3 entries, +1 from there gives (3 + 3 + 1 + 1) % 4 = 0, and -1 from entry 0 gives
  // 3, the typed text again. The added count + 1 keeps the unsigned sum from wrapping.
  const size_t next = (current_.value_or(count) + count + 1 + delta) % (count + 1);
  highlight(next == count ? std::nullopt : std::optional(next), input);
}

int CompletionMenu::height() const { return static_cast<int>(std::min(entries_.size(), most_rows)); }

void CompletionMenu::draw(const Canvas& canvas, int x, const std::function<void(size_t)>& on_pick) {
  const size_t rows = std::min(height(), canvas.height());
  if (rows == 0) return;
  // Scrolls just far enough to show the current entry: with 10 rows and entry 12, top_ must lie
  // between 3 and 12. The inner min keeps the subtraction from wrapping for the first entries.
  if (current_) top_ = std::clamp(top_, *current_ + 1 - std::min(rows, *current_ + 1), *current_);
  top_ = std::min(top_, entries_.size() - rows);

  const bool scrolls = rows < entries_.size();
  const int width = std::min(value_cells_ + description_cells_ + scrolls, canvas.width() - 1);
  const int left = std::max(std::min(x, canvas.width() - 1 - width), 0);
  // Maps the scroll range onto the rows: 30 entries in 10 rows with top_ at 20 give 20 * 9 / 20 =
  // 9, the last row. When all entries fit, the value is one that y does not reach, and there is no
  // division by zero.
  const size_t thumb = scrolls ? top_ * (rows - 1) / (entries_.size() - rows) : rows;
  for (size_t y = 0; y < rows; ++y) {
    const size_t index = top_ + y;
    const Canvas row = canvas.sub({left, static_cast<int>(y), width, 1});
    const auto columns = row.split_columns({{.cells = value_cells_}, {.weight = 1}, {.cells = scrolls}});
    draw_column(columns[0], entries_[index].display, "completion", index == current_);
    draw_column(columns[1], entries_[index].description, "meta.completion", index == current_);
    columns[2].put({0, 0}, y == thumb ? "┃" : " ", "class:completion-menu.meta.completion");
    row.on_mouse([on_pick, index](const Mouse& mouse) {
      if (mouse.action == Mouse::Action::press) on_pick(index);
    });
  }
}

}  // namespace qorvane::tui
