#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/scope.hpp"
#include "tui/markup.hpp"
#include "tui/screen.hpp"
#include "tui/text.hpp"
#include "tui/theme.hpp"

namespace qorvane::tui {

struct PrintOptions {
  std::string style;    ///< laid beneath the whole print
  bool newline = true;  ///< whether the last line is ended
  bool wrap = true;     ///< off: long lines are left to the terminal
  bool urgent = false;  ///< written at once, even while the open status region holds prints back
};

struct CaptureOptions {
  int width = 80;
  ColorDepth depth = ColorDepth::plain;
};

/// The status-and-input region at the bottom of the screen during a turn, as those who print need it.
class StatusRegion {
 public:
  virtual ~StatusRegion() = default;
  /// Offered every print. True when the region keeps it, to hand it to `Console::write` later.
  virtual bool defer(const std::string& chunk) = 0;
  /// Shows what `renderer` returns in the status row until the scope ends.
  virtual ScopeExit show_status(std::function<Block()> renderer) = 0;
  /// Until the scope ends, names the work and its start in the heading that the region shows above typed lines.
  virtual ScopeExit name_work(const std::string& /*label*/, TimePoint /*started*/) { return {}; }
  /// The running turn has taken these typed lines, so they are no longer pending.
  virtual void consume(const std::vector<std::string>& /*lines*/) {}
  /// Leaves the screen and the keyboard to somebody else.
  virtual void pause() {}
};

/// Prints styled text. Any thread may use it, and each print is written as one chunk.
///   console().print("[success]Done.[/]");
///   console().print_format("[warning]No skill named {}.[/]", name);   // the arguments are escaped
///   console().print_text(reply_from_outside, "muted");
class Console {
 public:
  using Sink = std::function<void(std::string_view chunk)>;

  /// A console on the process's screen. There is one: `console()`.
  Console();
  /// A console that drops everything.
  static std::shared_ptr<Console> silent();
  /// A console that keeps its output for `captured`.
  static std::shared_ptr<Console> capturing(const CaptureOptions& options = {});
  /// A console that hands its output to `sink`.
  static std::shared_ptr<Console> writing_to(Sink sink, const CaptureOptions& options = {});

  void print(std::string_view markup = "", const PrintOptions& options = {});
  void print(const Renderable& content, const PrintOptions& options = {});
  template <class... Args>
  void print_format(std::string_view pattern, const Args&... args) {
    print(markup(pattern, args...));
  }
  /// Prints text literally.
  void print_text(std::string_view text, std::string_view style = "");
  /// A horizontal line across the console.
  void rule(std::string_view style = "rule");
  /// Clears a terminal's screen.
  void clear();
  /// Writes bytes as they are, past the status region. Never for text from a model or a tool.
  void write(std::string_view chunk);
  /// The bytes that `print` would write.
  std::string render(const Renderable& content, const PrintOptions& options = {}) const;

  /// Whether it draws on a terminal that can move its cursor, where live displays work.
  bool is_terminal() const;
  int width() const;
  /// Lays prints out for this many columns, whatever the terminal's width; none: the terminal's again.
  void set_width(std::optional<int> columns);
  int height() const;
  ColorDepth color_depth() const;
  /// Colours go; attributes such as bold stay. `NO_COLOR` does the same.
  void disable_color();

  std::shared_ptr<const Theme> theme() const;
  void set_theme(std::shared_ptr<const Theme> theme);
  /// Hands every chunk to `sink`, which decides whether it reaches `screen()`.
  void set_sink(Sink sink);
  /// The open region, or null.
  std::shared_ptr<StatusRegion> region() const;
  void set_region(std::shared_ptr<StatusRegion> region);

  /// What a capturing console has printed.
  std::string captured() const;
  /// Runs `work` and returns, as plain text, what this thread printed meanwhile, which is not shown.
  std::string capture(const std::function<void()>& work);

 private:
  struct State {
    std::shared_ptr<const Theme> theme;
    Sink sink;
    std::shared_ptr<StatusRegion> region;
    bool color = true;
    std::string captured;
    std::optional<int> width;
  };

  std::optional<CaptureOptions> detached_;  ///< none: on the screen
  Locked<State> state_;
};

/// The console that everything prints through.
Console& console();
/// The same console, for those who hold one that may also be silent or capturing.
const std::shared_ptr<Console>& shared_console();

}  // namespace qorvane::tui
