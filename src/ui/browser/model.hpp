#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/text_input.hpp"
#include "ui/browser/detail_pane.hpp"
#include "ui/browser/records.hpp"

namespace qorvane::ui {

enum class Pane { list, detail };

/// The rows of the screen that the panes leave to headers, input lines, "more" lines and the footer.
inline constexpr int chrome_rows = 7;

/// The state of one browsing run and the operations on it. It knows no terminal, and belongs to the thread that runs
/// the browser.
class BrowserModel {
 public:
  explicit BrowserModel(BrowserOptions options);
  BrowserModel(const BrowserModel&) = delete;
  BrowserModel& operator=(const BrowserModel&) = delete;

  void resize(tui::Size size);
  tui::Size size() const { return size_; }
  bool is_wide() const { return size_.columns >= 104; }
  bool in_narrow_detail() const { return !is_wide() && mode == Pane::detail; }
  bool detail_active() const { return is_wide() ? focus == Pane::detail : mode == Pane::detail; }
  /// Whether keys are commands, not text for the search or assistant line.
  bool browsing() const { return !search_active && !assistant_active; }
  bool detail_search_ready() const { return !detail.matches().empty() && detail_active(); }

  /// Loads the rows, keeping the selection by key.
  void reload();
  /// Loads rows and detail again, keeping the reading position and the status.
  void refresh_live();
  size_t item_count() const { return items_.size(); }
  /// The rows that pass the filter.
  const std::vector<const UIItem*>& rows() const { return rows_; }
  const std::string& list_query() const { return list_query_; }
  int selected() const { return selected_; }
  const UIItem* selected_item() const;
  void select(int index);
  /// Shows the selected row's detail, freshly loaded, and gives it the keyboard.
  void view_selected();
  void back_to_list();

  void execute_action(const UIAction& action);
  void primary();
  void close(UIOutcome outcome = {});
  void set_status(std::string text, std::string style = "class:muted");

  void open_search();
  void cancel_search();
  void toggle_help();

  /// The request for the assistant line's text, which makes the assistant busy. None when there is nothing to ask.
  std::optional<AssistantRequest> begin_assistant();
  void finish_assistant(UIActionResult result);
  void leave_assistant();

  BrowserOptions options;
  DetailPane detail;
  Pane mode = Pane::list;   ///< the view of the narrow layout
  Pane focus = Pane::list;  ///< the pane with the keyboard in the wide layout
  int list_scroll = 0;
  std::string status;
  std::string status_style;
  bool help_open = false;
  tui::TextInput search;
  bool search_active = false;
  Pane search_scope = Pane::list;
  tui::TextInput assistant;
  bool assistant_active = false;
  bool assistant_busy = false;
  Event assistant_cancel;
  UIOutcome outcome;
  std::function<void()> on_close;

 private:
  void filter(const std::optional<std::string>& select_key);
  void on_search_changed();
  void sync_detail(bool force = false);
  std::shared_ptr<UIDetail> load_detail(const UIItem& item) const;
  void show_detail(std::shared_ptr<UIDetail> content, std::optional<std::string> key);
  void drop_details();
  std::optional<UIItem> selected_copy() const;

  tui::Size size_{100, 30};
  std::vector<UIItem> items_;
  Strings haystacks_;  ///< of `items_`, case-folded
  std::vector<const UIItem*> rows_;
  int selected_ = 0;
  std::string last_key_;
  std::string list_query_;
  std::map<std::string, std::shared_ptr<UIDetail>> detail_cache_;
  std::optional<std::string> detail_key_;  ///< the row whose detail is shown
  std::optional<std::string> find_key_;    ///< the row that the find belongs to
  int scroll_before_search_ = 0;
  Pane focus_before_help_ = Pane::list;
  Pane mode_before_help_ = Pane::list;
};

/// The error result "<label> failed: <kind>: <message>".
UIActionResult failure_result(std::string_view label, const std::exception& error);

}  // namespace qorvane::ui
