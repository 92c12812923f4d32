#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/canvas.hpp"
#include "tui/keys.hpp"

namespace qorvane::tui {

/// The bytes of a text from `from` up to, but not including, `to`.
struct TextRange {
  size_t from = 0;
  size_t to = 0;

  size_t size() const { return to - from; }
  bool holds(size_t position) const { return from <= position && position < to; }
  std::string_view of(std::string_view text) const { return text.substr(from, size()); }
  bool operator==(const TextRange&) const = default;
};

/// Editable text with a cursor, and the usual editing keys. Positions are bytes, on cluster boundaries.
class TextInput {
 public:
  /// A single-line input turns pasted line ends into blanks.
  explicit TextInput(bool multiline = false) : multiline_(multiline) {}

  const std::string& text() const { return text_; }
  size_t cursor() const { return cursor_; }
  /// Replaces the text and puts the cursor at its end.
  void set_text(std::string text);
  /// A position inside an atom becomes the edge that lies in the direction of the move.
  void set_cursor(size_t position);
  void insert(std::string_view text) { replace(cursor_, cursor_, text); }
  /// Replaces a range and puts the cursor after the new text.
  void replace(size_t from, size_t to, std::string_view text);

  /// Where the cursor's line starts and ends, and the cluster and word boundaries around the cursor.
  size_t line_start() const;
  size_t line_end() const;
  size_t previous_cluster() const;
  size_t next_cluster() const;
  size_t previous_word() const;
  size_t next_word() const;

  /// Typing, pasting, deletion, movement by character, word and line, kill and yank. False for any other key.
  bool handle(const Key& key);
  /// Draws a single-line input after its prompt, scrolled so that the cursor shows.
  void draw(const Canvas& canvas, const Text& prompt, bool focused) const;
  /// The rows that the text takes behind a prompt `prompt_cells` wide, each row full or ended by a line end: at
  /// least 1 and at most `max_rows`.
  int wrapped_height(int width, int prompt_cells, int max_rows) const;
  /// Draws the text over the canvas's rows, continuation rows under the first row's text, scrolled so that the
  /// cursor's row shows. An empty input shows `placeholder` behind the prompt.
  void draw_wrapped(const Canvas& canvas, const Text& prompt, const Text& placeholder, bool focused) const;

  /// Called after every change of the text.
  std::function<void()> on_change;
  /// Finds the atoms: stretches that the cursor steps over and that are deleted whole.
  std::function<std::vector<TextRange>(std::string_view)> find_atoms;
  const std::vector<TextRange>& atoms() const { return atoms_; }

 private:
  struct WrappedRow {
    size_t from;
    size_t to;
  };
  std::vector<WrappedRow> wrapped_rows(int room) const;
  size_t outside_atoms(size_t position) const;
  bool move(std::string_view key);
  bool erase(std::string_view key);
  void kill(size_t from, size_t to);

  bool multiline_;
  std::string text_;
  size_t cursor_ = 0;
  std::vector<TextRange> atoms_;
  std::string killed_;
};

}  // namespace qorvane::tui
