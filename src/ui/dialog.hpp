#pragma once

#include <set>
#include <string>
#include <vector>

#include "tui/application.hpp"
#include "tui/deliberate_keys.hpp"
#include "tui/text_input.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::ui {

/// The application behind `select_dialog`.
class Dialog {
 public:
  Dialog(std::vector<Choice> items, DialogOptions options);

  tui::Application& application() { return app_; }
  /// Nothing chosen until the dialog has ended.
  const Selection& result() const { return result_; }
  /// What was typed at the dialog rather than answered, taken out: a cancelled filter's text too.
  std::string take_typed();

 private:
  void set_items(std::vector<Choice> items);
  void apply_filter();
  void highlight(size_t index);
  void move(int delta);
  int position() const;
  bool in_grace_period() const;

  void bind_keys();
  bool screen_key(const tui::Key& key);
  void settle_held_key();
  /// Acts with a held key, while the row it was pressed on is highlighted; otherwise it is typing.
  void act_held(const tui::Key& key);
  void bind_letters();
  void toggle();
  void confirm();
  void choose_highlighted();
  void run_action(const std::string& action);
  void finish(Selection selection);
  /// `target` names what the area is (a row, a "more" line): only a deliberate click on it acts.
  void on_mouse(const tui::Canvas& area, std::string target, std::function<void()> on_click);

  void draw(const tui::Canvas& canvas);
  int draw_page(const tui::Canvas& canvas, int y);
  void draw_row(const tui::Canvas& canvas, size_t index);
  tui::Text footer() const;

  DialogOptions options_;
  std::vector<Choice> items_;
  Strings filter_texts_;
  std::vector<size_t> visible_;
  size_t highlighted_ = 0;
  tui::TextInput filter_;
  const TimePoint opened_ = Clock::now();
  TimePoint highlighted_since_ = opened_;
  tui::DeliberateKeys deliberate_{opened_};
  tui::DeliberateClicks clicks_{opened_};
  std::optional<size_t> held_on_;  ///< the row highlighted when a key was held
  Selection result_;
  tui::Application app_;
};

}  // namespace qorvane::ui
