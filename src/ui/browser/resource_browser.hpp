#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/application.hpp"
#include "tui/deliberate_keys.hpp"
#include "ui/browser/model.hpp"
#include "ui/browser/records.hpp"

namespace qorvane::ui {

/// The full-screen list-and-detail screen. One object serves one run; callers check for a terminal first.
///   const UIOutcome outcome = ResourceBrowser({.title = "Skills", .load_items = rows, .load_detail = show}).run();
class ResourceBrowser {
 public:
  explicit ResourceBrowser(BrowserOptions options);
  ~ResourceBrowser();

  UIOutcome run();

  /// For callers that adjust a running browser: its title, status and rows, and its keys (a later binding wins).
  BrowserModel& model() { return model_; }
  tui::Application& application() { return app_; }
  /// Called after the first load and after each live refresh.
  std::function<void()> on_loaded;
  /// Replaces the footer.
  std::function<tui::Text(int width)> footer;

  /// Loads the rows, as `run` does before its first frame.
  void start();

 private:
  struct Worker;
  void draw(const tui::Canvas& canvas);
  void bind_navigation();
  void bind_commands();
  void bind_actions();
  /// An action key acts only when it stands alone; typing opens the assistant's line with the text, unsent.
  bool screen_key(const tui::Key& key);
  /// The actions' keys act; the navigation's move; a key bound to nothing here, or the one that opens the line,
  /// means nothing on the heels of others.
  tui::ScreenKeys::Role role_of(const tui::Key& key);
  void settle_held_key();
  /// Acts with a held key, on the row it was pressed on; a key whose row went or moved away meanwhile is typing.
  void act_held(const tui::Key& key);
  void keep_typing(std::string text);
  void enter();
  void submit_assistant();
  void stop_assistant();

  BrowserModel model_;
  tui::Application app_;
  tui::ScreenKeys screen_keys_;
  std::optional<std::string> held_on_;  ///< the row that a held action key was pressed on
  bool typing_opened_line_ = false;  ///< a burst opened the assistant's line, and the Enter that ends it sends nothing
  bool kept_sentence_ = false;       ///< the last key was kept as typing, so an Enter now ends that sentence
  std::shared_ptr<Worker> worker_;
};

/// Runs a browser that is only looked at. Without a terminal it prints the rows instead.
void browse(BrowserOptions options);

}  // namespace qorvane::ui
