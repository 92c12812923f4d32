#pragma once

#include <deque>
#include <string>

#include "tui/text_input.hpp"

namespace qorvane::tui {

/// An input's text and cursor at one moment.
struct InputState {
  std::string text;
  size_t cursor = 0;

  static InputState of(const TextInput& input) { return {input.text(), input.cursor()}; }
  void restore(TextInput& input) const {
    input.set_text(text);
    input.set_cursor(cursor);
  }
};

/// The states that an input can go back, and then forward, to.
class UndoStack {
 public:
  /// Notes the state from before an edit. What was undone can then no longer be redone.
  void record(InputState before) {
    past_.push_back(std::move(before));
    if (past_.size() > depth) past_.pop_front();
    future_.clear();
  }
  void undo(TextInput& input) { travel(past_, future_, input); }
  void redo(TextInput& input) { travel(future_, past_, input); }

 private:
  static constexpr size_t depth = 200;

  static void travel(std::deque<InputState>& from, std::deque<InputState>& to, TextInput& input) {
    if (from.empty()) return;
    to.push_back(InputState::of(input));
    from.back().restore(input);
    from.pop_back();
  }

  std::deque<InputState> past_;
  std::deque<InputState> future_;
};

}  // namespace qorvane::tui
