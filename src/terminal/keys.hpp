#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace qorvane::terminal {

enum class KeyName {
  text,   ///< a run of printable characters
  paste,  ///< a bracketed-paste block
  alt,    ///< the text is the character that followed ESC
  ctrl,   ///< the text is the lower-case letter, a blank, or one of `\]^_`
  enter,
  tab,
  backtab,
  backspace,
  escape,
  up,
  down,
  right,
  left,
  home,
  end,
  insert,
  del,
  page_up,
  page_down,
  unknown,  ///< an escape sequence without a name
  eof,
};

/// One key as the holder of the terminal receives it.
struct Key {
  KeyName name = KeyName::unknown;
  std::string text;

  bool is_text() const { return name == KeyName::text || name == KeyName::paste; }
  bool is_ctrl(char letter) const { return name == KeyName::ctrl && text.front() == letter; }
  /// Esc, Ctrl+C, Ctrl+D or the end of the input.
  bool cancels() const { return name == KeyName::escape || name == KeyName::eof || is_ctrl('c') || is_ctrl('d'); }
  bool operator==(const Key&) const = default;
};

/// Turns input bytes into keys. An unfinished sequence waits for the rest, however long that takes.
class KeyParser {
 public:
  std::vector<Key> feed(std::string_view bytes);
  /// Whether exactly one ESC is waiting. Only a pause tells it from the start of a sequence.
  bool escape_pending() const { return pending_ == "\x1b"; }
  /// Settles the waiting ESC as the Esc key.
  Key take_escape();

 private:
  /// The number of bytes used; 0 when the sequence is unfinished.
  size_t parse_escape(std::string_view input, std::vector<Key>& keys);
  size_t parse_csi(std::string_view input, std::vector<Key>& keys);
  size_t parse_plain(std::string_view input, std::vector<Key>& keys);

  Utf8Decoder decoder_;
  std::string pending_;
  std::optional<std::string> paste_;
};

}  // namespace qorvane::terminal
