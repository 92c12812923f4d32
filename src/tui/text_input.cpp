/*
 * Edits a text with a cursor and draws it on one row or wrapped over several. Positions are byte
 * offsets into `text_`. A key is tried as a movement, then as a deletion, while typed text and
 * ctrl+y insert. Every change goes through `replace`, which keeps text, atoms and cursor in step
 * before it reports the change. Atoms are ranges that the cursor may touch at the ends but not
 * enter, so they are crossed and deleted whole.
 */
#include "tui/text_input.hpp"

#include "base/utf8.hpp"
#include "tui/fit.hpp"

namespace qorvane::tui {
namespace {

using CharTest = bool (*)(char32_t);

bool is_not_alnum(char32_t c) { return !is_alnum(c); }
bool is_not_space(char32_t c) { return !is_space(c); }

// Judges a grapheme by its first character, so combining marks do not split a word.
bool holds_at(std::string_view text, size_t at, CharTest test) { return test(next_char(text, at)); }

size_t skip_back(std::string_view text, size_t at, CharTest test) {
  while (at > 0 && holds_at(text, previous_grapheme(text, at), test)) at = previous_grapheme(text, at);
  return at;
}

size_t skip_forward(std::string_view text, size_t at, CharTest test) {
  while (at < text.size() && holds_at(text, at, test)) at = next_grapheme(text, at);
  return at;
}

}  // namespace

void TextInput::set_text(std::string text) { replace(0, text_.size(), text); }

void TextInput::set_cursor(size_t position) { cursor_ = outside_atoms(std::min(position, text_.size())); }

// Compares with the old `cursor_` to find the direction, so call it before the cursor is moved.
// With an atom from 3 to 8, stepping right from 3 asks for 4 and gets 8; stepping left from 8 asks
// for 7 and gets 3.
size_t TextInput::outside_atoms(size_t position) const {
  for (const TextRange& atom : atoms_) {
    if (atom.from < position && position < atom.to) return position >= cursor_ ? atom.to : atom.from;
  }
  return position;
}

// Needs from <= to <= the size of the text, and leaves the cursor behind the inserted text.
void TextInput::replace(size_t from, size_t to, std::string_view text) {
  const std::string inserted = multiline_ ? std::string(text) : replace_all(text, "\n", " ");
  const bool changed = text_.compare(from, to - from, inserted) != 0;
  text_.replace(from, to - from, inserted);
  // The old ranges do not fit the new text, so they are found again before the cursor is placed by
  // them.
  if (changed && find_atoms) atoms_ = find_atoms(text_);
  // Set before `set_cursor`, so that the position counts as a forward move and a cursor inside an
  // atom goes to its end.
  cursor_ = from + inserted.size();
  set_cursor(cursor_);
  // Called last, so that the callback sees the finished state; replacing text with the same text
  // does not call it.
  if (changed && on_change) on_change();
}

// Without a newline `rfind` returns npos, and npos + 1 wraps to 0, the start of the text.
size_t TextInput::line_start() const { return std::string_view(text_).substr(0, cursor_).rfind('\n') + 1; }

size_t TextInput::line_end() const { return std::min(text_.find('\n', cursor_), text_.size()); }

size_t TextInput::previous_cluster() const {
  return cursor_ == 0 ? 0 : outside_atoms(previous_grapheme(text_, cursor_));
}

size_t TextInput::next_cluster() const {
  return cursor_ == text_.size() ? cursor_ : outside_atoms(next_grapheme(text_, cursor_));
}

// Skips separators, then the word itself: in "foo, bar" it goes from 8 to 5, and from 5 to 0.
size_t TextInput::previous_word() const {
  return outside_atoms(skip_back(text_, skip_back(text_, cursor_, is_not_alnum), is_alnum));
}

size_t TextInput::next_word() const {
  return outside_atoms(skip_forward(text_, skip_forward(text_, cursor_, is_not_alnum), is_alnum));
}

bool TextInput::handle(const Key& key) {
  // False means that the key is not one for this input. ctrl+y has no text of its own and inserts
  // what was last killed.
  if (key.text.empty() && key.name != "ctrl+y") return move(key.name) || erase(key.name);
  insert(key.text.empty() ? killed_ : key.text);
  return true;
}

bool TextInput::move(std::string_view key) {
  if (is_one_of(key, {"left", "ctrl+b"})) {
    cursor_ = previous_cluster();
  } else if (is_one_of(key, {"right", "ctrl+f"})) {
    cursor_ = next_cluster();
  } else if (is_one_of(key, {"home", "ctrl+a"})) {
    cursor_ = line_start();
  } else if (is_one_of(key, {"end", "ctrl+e"})) {
    cursor_ = line_end();
  } else if (is_one_of(key, {"ctrl+left", "alt+left", "alt+b"})) {
    cursor_ = previous_word();
  } else if (is_one_of(key, {"ctrl+right", "alt+right", "alt+f"})) {
    cursor_ = next_word();
  } else {
    return false;
  }
  return true;
}

bool TextInput::erase(std::string_view key) {
  if (key == "backspace") {
    // Uses `replace` rather than `kill`, so single deletions leave the killed text as it was.
    replace(previous_cluster(), cursor_, "");
  } else if (is_one_of(key, {"delete", "ctrl+d"})) {
    replace(cursor_, next_cluster(), "");
  } else if (key == "ctrl+u") {
    // At the start of a line `line_start` equals the cursor, and the smaller `previous_cluster`
    // takes the newline before it. In "ab\ncd" with the cursor at 3 this kills 2 to 3 and joins
    // the lines; ctrl+k does the same forwards.
    kill(std::min(line_start(), previous_cluster()), cursor_);
  } else if (key == "ctrl+k") {
    kill(cursor_, std::max(line_end(), next_cluster()));
  } else if (key == "ctrl+w") {
    // Goes back to white space, not to punctuation: at the end of "cd /usr/lib" it kills
    // "/usr/lib", where alt+backspace kills only "lib".
    kill(outside_atoms(skip_back(text_, skip_back(text_, cursor_, is_space), is_not_space)), cursor_);
  } else if (key == "alt+backspace") {
    kill(previous_word(), cursor_);
  } else if (is_one_of(key, {"alt+d", "ctrl+delete"})) {
    kill(cursor_, next_word());
  } else {
    return false;
  }
  return true;
}

void TextInput::kill(size_t from, size_t to) {
  // An empty range must not wipe out the text killed before.
  if (from == to) return;
  killed_ = text_.substr(from, to - from);
  replace(from, to, "");
}

void TextInput::draw(const Canvas& canvas, const Text& prompt, bool focused) const {
  const int left = canvas.put({0, 0}, prompt);
  // One byte replaces one byte, so `cursor_` is still a valid offset into `shown`.
  const std::string shown = replace_all(text_, "\t", " ");
  // Keeps the end of the text before the cursor when it is too long, with one cell left over for
  // the cursor.
  const std::string_view head = last_cells(std::string_view(shown).substr(0, cursor_), canvas.width() - left - 1);
  const int column = canvas.put({left, 0}, head);
  canvas.put({column, 0}, shown.substr(cursor_));
  if (focused) canvas.show_cursor({column, 0});
}

// Splits the text into byte ranges of at most `room` cells. A newline belongs to no row: "ab\ncd"
// gives 0–2 and 3–5, while "abcdef" in a room of 4 gives 0–4 and 4–6.
std::vector<TextInput::WrappedRow> TextInput::wrapped_rows(int room) const {
  room = std::max(room, 1);
  std::vector<WrappedRow> rows{{0, 0}};
  int used = 0;
  for (size_t at = 0; at < text_.size();) {
    const size_t next = next_grapheme(text_, at);
    if (text_[at] == '\n') {
      rows.back().to = at;
      rows.push_back({next, next});
      used = 0;
    } else {
      const int width = text_[at] == '\t' ? 1 : cell_width(std::string_view(text_).substr(at, next - at));
      // A grapheme wider than the room still goes on an empty row, as a new row would not help it.
      if (used > 0 && used + width > room) {
        rows.back().to = at;
        rows.push_back({at, at});
        used = 0;
      }
      used += width;
      rows.back().to = next;
    }
    at = next;
  }
  return rows;
}

// Has to use the same room as `draw_wrapped`, or the height would not match the rows drawn.
int TextInput::wrapped_height(int width, int prompt_cells, int max_rows) const {
  // The cursor after a full row takes a row of its own.
  const std::vector<WrappedRow> rows = wrapped_rows(width - prompt_cells - 1);
  return std::clamp(static_cast<int>(rows.size()), 1, std::max(max_rows, 1));
}

void TextInput::draw_wrapped(const Canvas& canvas, const Text& prompt, const Text& placeholder, bool focused) const {
  const int left = canvas.put({0, 0}, prompt);
  if (text_.empty()) {
    canvas.put({left, 0}, placeholder);
    if (focused) canvas.show_cursor({left, 0});
    return;
  }
  const std::vector<WrappedRow> rows = wrapped_rows(canvas.width() - left - 1);
  size_t cursor_row = rows.size() - 1;
  for (size_t index = 0; index < rows.size(); ++index) {
    // At a wrap two rows share an offset, and the cursor goes to the start of the later one.
    // Before a newline they do not, so it stays at the end of its row.
    if (cursor_ <= rows[index].to && (index + 1 == rows.size() || cursor_ < rows[index + 1].from)) {
      cursor_row = index;
      break;
    }
  }
  const size_t height = static_cast<size_t>(std::max(canvas.height(), 1));
  // Scrolls just far enough to show the cursor on the last row: with cursor row 5 and height 3,
  // rows 3 to 5 are drawn.
  const size_t first = cursor_row >= height ? cursor_row + 1 - height : 0;
  for (size_t index = first; index < rows.size() && index < first + height; ++index) {
    const int y = static_cast<int>(index - first);
    const std::string_view row = std::string_view(text_).substr(rows[index].from, rows[index].to - rows[index].from);
    canvas.put({left, y}, replace_all(row, "\t", " "));
    if (focused && index == cursor_row) {
      const std::string_view head = std::string_view(text_).substr(rows[index].from, cursor_ - rows[index].from);
      // Tabs count as one cell here, as in `wrapped_rows` and in the row drawn above.
      canvas.show_cursor({left + cell_width(replace_all(head, "\t", " ")), y});
    }
  }
}

}  // namespace qorvane::tui
