#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/locked.hpp"
#include "base/queue.hpp"
#include "base/text.hpp"
#include "tui/console.hpp"
#include "tui/live.hpp"

namespace qorvane::ui {

struct RegionOptions {
  /// The model's name and the mode's label.
  std::function<std::pair<std::string, std::string>()> labels;
  /// The label with its moving highlight.
  std::function<tui::Text(const std::string& label, Seconds elapsed)> shimmer;
};

/// The bottom of the screen during a foreground turn: what the agent is doing and, below it, the lines typed
/// meanwhile. While there are such lines, ordinary output is held back so that they stay readable.
/// Safe from any thread.
class AppendInput : public tui::StatusRegion, public std::enable_shared_from_this<AppendInput> {
 public:
  AppendInput(tui::Console& console, RegionOptions options) : console_(console), options_(std::move(options)) {}

  /// The region that is open on the shared console, or null.
  static std::shared_ptr<AppendInput> current();
  /// False when another region is open or the console is no terminal.
  bool start();
  /// Prints what was held, and returns the typed text that the turn never took.
  std::string close();
  void pause() override;
  void resume();

  std::string draft_text() const { return state_.lock()->draft; }
  void set_draft(std::string text);
  /// Queues a line for the turn and shows it. False when the queue is full.
  bool submit(BlockingQueue<std::string>& queue, const std::string& text);
  void consume(const Strings& lines) override;

  bool defer(const std::string& chunk) override;
  ScopeExit show_status(std::function<tui::Block()> renderer) override;
  ScopeExit name_work(const std::string& label, TimePoint started) override;

  tui::Block frame() const;

 private:
  struct Work {
    std::string label = "Thinking…";
    TimePoint started = Clock::now();
  };
  struct State {
    std::string draft;
    Strings pending;    ///< submitted, and not yet taken by the turn
    Strings submitted;  ///< all of them
    std::function<tui::Block()> renderer;
    Work work;
    TimePoint thinking_since = Clock::now();
    bool paused = true;

    bool shows_typing() const { return !draft.empty() || !submitted.empty(); }
  };

  void flush();
  tui::Text heading(std::string_view connector, const Work& work, int width) const;
  /// Runs `action` on the live display, when there is one.
  void display(void (tui::Live::*action)());

  tui::Console& console_;
  const RegionOptions options_;
  Locked<State> state_;
  Locked<std::string> held_;  ///< taken after `state_`
  Locked<std::shared_ptr<tui::Live>> live_;
};

}  // namespace qorvane::ui
