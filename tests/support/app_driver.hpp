#pragma once

#include <string_view>

#include "base/event.hpp"
#include "base/text.hpp"
#include "tui/application.hpp"

namespace qorvane::test {

/// Plays the terminal for an application that is not running: bytes go in, pictures come out.
class AppDriver {
 public:
  explicit AppDriver(tui::Application& app, tui::Size size = {80, 24}) : size(size), app_(app) {}

  /// The bytes come in one read, as a paste or a program typing brings them.
  void type(std::string_view bytes) {
    tui::KeyParser parser;
    const TimePoint read_at = Clock::now();
    for (const auto& event : parser.feed(bytes)) send(event, read_at);
    for (const auto& event : parser.flush()) send(event, read_at);
  }
  /// Presses each key as a person who means it does: alone, with a second before the next, while timers run.
  void press(std::string_view bytes) {
    tui::KeyParser parser;
    std::vector<tui::InputEvent> events = parser.feed(bytes);
    for (auto& event : parser.flush()) events.push_back(std::move(event));
    for (const auto& event : events) {
      send(event);
      app_.render(size);
      for (int tick = 0; tick < 10; ++tick) {
        advance_clock(std::chrono::milliseconds(100));
        app_.run_timers();
        app_.render(size);  // as the screen is drawn after what a timer did
      }
    }
  }
  /// A press and its release, as a terminal reports a click.
  void click(int x, int y) {
    mouse(tui::Mouse::Action::press, x, y);
    mouse(tui::Mouse::Action::release, x, y);
  }
  void mouse(tui::Mouse::Action action, int x, int y) { send(tui::Mouse{action, x, y}); }

  Strings picture() { return app_.render(size).grid.picture(); }
  std::string text() { return join(picture(), "\n"); }

  tui::Size size;

 private:
  void send(const tui::InputEvent& event, std::optional<TimePoint> read_at = {}) {
    app_.render(size);
    app_.feed(event, read_at);
  }

  tui::Application& app_;
};

}  // namespace qorvane::test
