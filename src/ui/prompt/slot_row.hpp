#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tui/text.hpp"
#include "ui/prompt/slot_values.hpp"

namespace qorvane::ui {

/// A slot that is being edited. Nothing of it is in force before `SlotRow::commit`.
struct SlotSelection {
  Slot slot;
  std::string value;
  Slots order;
};

/// The status slots at the right end of the prompt's path row, and their editor. Drawing reads memory only.
/// What it has to tell the user goes to `deferred_notices()`.
class SlotRow {
 public:
  struct Item {
    Slot slot;
    tui::Text text;
  };
  static constexpr std::string_view separator = " | ";

  /// Notes the mode in force: a row lasts for one prompt.
  SlotRow();

  bool plan_mode() const { return mode_.plan; }
  /// The row gets what `taken` cells leave of the terminal.
  void set_room(int columns, int taken);
  /// What is on screen, from left to right.
  std::vector<Item> items() const;

  const std::optional<SlotSelection>& selection() const { return selection_; }
  bool is_selected(Slot slot) const { return selection_ && selection_->slot == slot; }
  void select(Slot slot);
  /// By its place on screen, from 0; the message mark does not count.
  void select_nth(size_t index);
  void deselect() { selection_.reset(); }
  /// Steps the pending value, round and round.
  void cycle(int delta);
  /// Swaps the selected slot with its neighbour on screen.
  void move(int delta);
  /// Applies the selection, which ends unless that fails. Returns the command that is left to finish the job, if any.
  std::optional<std::string> commit();

 private:
  struct ModeBadge {
    std::string label;
    bool plan = false;
    bool restricted = false;
  };
  static ModeBadge current_mode();
  std::string mode_text() const;
  tui::Text text_of(Slot slot) const;
  Slots settings_on_screen() const;

  ModeBadge mode_;
  int columns_ = 0;
  int budget_ = 0;
  std::optional<SlotSelection> selection_;
};

}  // namespace qorvane::ui
