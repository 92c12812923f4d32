#pragma once

#include <string>
#include <string_view>

/// The row above an entered terminal that says how to leave it.
namespace qorvane::fleet {

/// Keeps a one-row header on top of the screen while a program runs below it. The program is given one row
/// fewer and a scroll region from the second row on, and its output is rewritten on the way: the rows it
/// addresses move one down, and whatever it writes that wipes the screen or resets the terminal is followed
/// by the header again. Nothing of the program's own screen is written over. Not thread-safe.
class EnteredHeader {
 public:
  /// `text` is plain; `rows` and `columns` are the real screen's.
  EnteredHeader(std::string text, int rows, int columns);

  /// Clears the screen, draws the header and sets the region.
  std::string begin() const;
  /// The program's output as the screen is to get it. A sequence cut at the end is held for the next piece.
  std::string feed(std::string_view bytes);
  /// After the screen changed size.
  std::string resize(int rows, int columns);
  /// Gives the whole screen back to whoever writes next; the cursor stays where it is.
  std::string end() const;
  /// Keys on their way to the program: a cursor position report names the program's row, not the screen's.
  static std::string translate_input(std::string_view bytes);

 private:
  std::string header() const;
  std::string region() const;
  std::string rewrite(const std::string& sequence) const;

  std::string text_;
  int rows_;
  int columns_;
  std::string pending_;  ///< an escape sequence not yet complete
};

}  // namespace qorvane::fleet
