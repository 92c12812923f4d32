#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tui/canvas.hpp"
#include "tui/editor/completion.hpp"
#include "tui/text_input.hpp"

namespace qorvane::tui {

/// The completions for one state of an input. Highlighting an entry puts it into the input at once.
/// Its style classes are `completion-menu.completion` and `completion-menu.meta.completion`, each also with `.current`.
class CompletionMenu {
 public:
  /// `entries` is not empty, and answers the text before the input's cursor.
  CompletionMenu(Completions entries, const TextInput& input);

  /// No value brings back what was typed.
  void highlight(std::optional<size_t> index, TextInput& input);
  /// Steps through the entries, and through what was typed between the last and the first.
  void step(int delta, TextInput& input);

  /// Where the text that is being completed starts.
  size_t anchor() const { return typed_.size() - entries_.front().replaces; }
  int height() const;
  /// Draws as near to column `x` as it fits. `on_pick` gets the entry that the mouse chooses.
  void draw(const Canvas& canvas, int x, const std::function<void(size_t)>& on_pick);

 private:
  Completions entries_;
  std::string typed_;  ///< the text before the cursor when the menu opened
  std::optional<size_t> current_;
  size_t top_ = 0;
  int value_cells_ = 0;
  int description_cells_ = 0;
};

}  // namespace qorvane::tui
