#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"

/// The one arrow-key chooser. Indexes are positions in the caller's list, never in the filtered view.
namespace qorvane::ui {

/// Both texts are markup.
struct Choice {
  std::string label;
  std::string description;
};

/// What an action that keeps the dialog open changes in it.
struct DialogUpdate {
  std::vector<Choice> items;
  std::optional<size_t> selected_index;
  std::optional<std::string> hint;
};

struct DialogOptions {
  std::string title;  ///< markup
  bool multi = false;
  bool full_screen = true;
  size_t selected_index = 0;
  std::set<size_t> checked;
  bool search = false;
  std::string hint;  ///< markup; empty: built from the mode
  /// Key names with the names of their actions.
  std::vector<std::pair<std::string, std::string>> action_keys;
  /// Acts in place. With no update the dialog ends with the action.
  std::function<std::optional<DialogUpdate>(const std::string& action, size_t index)> on_action;
  std::string enter_action;
  bool letter_shortcuts = false;
  /// The characters of a row that stay pinned while it scrolls sideways.
  std::function<int(size_t index)> marquee_fixed;
  Seconds refresh_interval = 50ms;
  std::optional<Seconds> auto_confirm;
  std::optional<size_t> auto_confirm_index;  ///< none: `selected_index`
};

struct Selection {
  std::optional<size_t> index;  ///< the chosen row; none when cancelled, or when no row was shown
  std::string action;           ///< the action key's name or `enter_action`; empty for a plain choice
  std::vector<size_t> checked;  ///< of a confirmed multiple selection, in order

  explicit operator bool() const { return index.has_value(); }
};

/// Blocks until the dialog ends. Without a terminal it prints the rows and chooses nothing.
Selection select_dialog(std::vector<Choice> items, DialogOptions options = {});

struct ChooseOptions {
  size_t selected_index = 0;
  bool search = false;
  bool full_screen = true;
};
/// The position of the chosen row. No value, and nothing shown, without rows or without a terminal.
std::optional<size_t> choose_record(std::vector<Choice> rows, std::string title, const ChooseOptions& options = {});

/// The chosen one of `records`; `describe` makes a record's Choice.
template <class Record, class Describe>
std::optional<Record> choose_record(const std::vector<Record>& records, std::string title, Describe describe,
                                    const ChooseOptions& options = {}) {
  std::vector<Choice> rows;
  for (const Record& record : records) rows.push_back(describe(record));
  const auto index = choose_record(std::move(rows), std::move(title), options);
  return index ? std::optional<Record>(records[*index]) : std::nullopt;
}

}  // namespace qorvane::ui
