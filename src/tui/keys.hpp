#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"

namespace qorvane::tui {

/// A key press or a paste. The name is a printable character ("a", "?", "好"), or one of: space, enter, tab,
/// backspace, escape, up, down, left, right, home, end, pageup, pagedown, insert, delete, f1 to f12, paste.
/// Modifiers come first, in this order: "ctrl+alt+shift+left", "ctrl+c", "alt+enter", "shift+tab".
/// A line feed is "ctrl+j".
struct Key {
  std::string name;
  std::string text;  ///< what it types: the character, or the pasted text with LF line ends; else empty

  bool operator==(const Key&) const = default;
};

struct Mouse {
  enum class Action { press, release, drag, hover, wheel_up, wheel_down };
  Action action = Action::press;
  int x = 0;  ///< from 0
  int y = 0;
  int button = 0;  ///< 0 left, 1 middle, 2 right

  bool operator==(const Mouse&) const = default;
};

/// The terminal's answer to a question about its cursor.
struct CursorReport {
  int row = 0;  ///< from 0

  bool operator==(const CursorReport&) const = default;
};

using InputEvent = std::variant<Key, Mouse, CursorReport>;

/// Turns a terminal's bytes into events. Sequences that it does not know are dropped whole.
class KeyParser {
 public:
  /// `escape_gap` is the pause that tells the Esc key from Alt and from the start of a sequence.
  explicit KeyParser(Seconds escape_gap = 30ms) : escape_gap_(escape_gap) {}

  /// The events that are complete. An unfinished sequence waits for more.
  std::vector<InputEvent> feed(std::string_view bytes);
  /// How long the rest may take before `flush` is due; no value when nothing is unfinished.
  std::optional<Seconds> patience() const;
  /// Takes what waits as it stands.
  std::vector<InputEvent> flush();

 private:
  std::vector<InputEvent> parse(bool final);
  bool take_paste(std::string_view& rest, std::vector<InputEvent>& events);

  Seconds escape_gap_;
  std::string pending_;
  std::string paste_;
  bool pasting_ = false;
};

}  // namespace qorvane::tui
