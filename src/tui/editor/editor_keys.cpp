/*
 * Maps keys to changes of the input. Each key that reaches on_key() runs inside one edit(), where
 * a running history search gets it first, then the before_key hook, then the key table, whose
 * fallback is on_other_key(). Actions change the input directly and say through keeps_ what should
 * outlive the change, which edit() reads once they return. As edit() leaves early when neither
 * text nor cursor changed, an action that must close or clear something regardless does so itself.
 */
#include "base/utf8.hpp"
#include "tui/editor/external_editor.hpp"
#include "tui/editor/line_editor.hpp"

namespace qorvane::tui {

void LineEditor::bind_editing_keys() {
  keys_.bind_other([this](const Key& key) { on_other_key(key); });
  keys_.bind("enter", [this] { finish(EditEnd::accepted); });
  keys_.bind("ctrl+c", [this] { finish(EditEnd::cancelled); });
  keys_.bind_each({"alt+enter", "shift+enter"}, [this] { insert("\n"); });
  keys_.bind("backspace", [this] { erase(-1); });
  keys_.bind_each({"delete", "ctrl+d"}, [this] { erase(+1); });
  keys_.bind("ctrl+t", [this] { transpose(); });
  keys_.bind_each({"up", "ctrl+p"}, [this] { move_vertically(-1); });
  keys_.bind_each({"down", "ctrl+n"}, [this] { move_vertically(+1); });
  keys_.bind_each({"ctrl+home", "alt+<"}, [this] { input_.set_cursor(0); });
  keys_.bind_each({"ctrl+end", "alt+>"}, [this] { input_.set_cursor(input_.text().size()); });
  keys_.bind("ctrl+r", [this] {
    // Starting a search changes no text, so edit() would leave an open menu standing.
    draft_.menu.reset();
    draft_.search = Search{.before = InputState::of(input_)};
  });
  keys_.bind("ctrl+x ctrl+e", [this] {
    // Without a result from the editor, the text is set to what it was.
    app_->suspend([this] { input_.set_text(edit_externally(input_.text()).value_or(input_.text())); });
  });

  const auto travel = [this](void (UndoStack::*direction)(TextInput&)) {
    (draft_.undo.*direction)(input_);
    // Without undo_stack, edit() would record the step through the undo stack as a new change.
    keeps_ = {.undo_stack = true, .no_suggestion = true};
  };
  keys_.bind_each({"ctrl+z", "ctrl+_"}, [travel] { travel(&UndoStack::undo); });
  keys_.bind("ctrl+y", [travel] { travel(&UndoStack::redo); });

  const auto menu_open = [this] { return draft_.menu.has_value(); };
  keys_.bind("tab", [this] { on_tab(); });
  keys_.bind("shift+tab", [this] { step_menu(-1); }, menu_open);
  // The menu is taken out first, as putting back the typed text may change nothing, and edit()
  // would then not close it.
  keys_.bind("ctrl+g", [this] { std::exchange(draft_.menu, std::nullopt)->highlight({}, input_); }, menu_open);
  keys_.bind_each({"ctrl+f", "ctrl+e"}, [this] { accept_suggestion(); }, [this] { return !draft_.suggestion.empty(); });
}

void LineEditor::bind_selection_keys() {
  const auto extend = [this](std::string_view key, std::function<void()> move) {
    keys_.bind(key, [this, move = std::move(move)] {
      // The first Shift key fixes the anchor before the cursor moves, and later ones keep it, so
      // the selection grows and shrinks around one end.
      if (!draft_.anchor) draft_.anchor = input_.cursor();
      move();
      keeps_.selection = true;
    });
  };
  for (const std::string_view key :
       {"shift+left", "shift+right", "shift+home", "shift+end", "ctrl+shift+left", "ctrl+shift+right"}) {
    // The input gets the key without Shift: "ctrl+shift+left" becomes "ctrl+left".
    extend(key, [this, plain = Key{replace_all(key, "shift+", "")}] { input_.handle(plain); });
  }
  extend("shift+up", [this] {
    // On the first line there is no line above, so the selection reaches to the start of the text.
    if (!move_line(-1)) input_.set_cursor(0);
  });
  extend("shift+down", [this] {
    if (!move_line(+1)) input_.set_cursor(input_.text().size());
  });
}

void LineEditor::on_key(const Key& key) {
  edit([&] {
    // A key that ends the search may go on to its normal action here, within the same edit() and
    // so the same undo step.
    if (draft_.search && on_search_key(key)) return;
    if (options_.before_key) options_.before_key(key);
    keys_.dispatch(key);
  });
}

void LineEditor::on_other_key(const Key& key) {
  if (!key.text.empty()) {
    // Read before insert(), which clears the selection. A paste, or typing over a selection,
    // becomes an undo step of its own.
    keeps_.typing = key.name != "paste" && !selection();
    insert(key.text);
    start_completion(CompletionTrigger::typing);
  } else if (input_.handle(key)) {
    // Needed for a key that the input takes without moving, where edit() returns before its own
    // reset.
    draft_.anchor.reset();
  } else if (options_.on_unused_key) {
    options_.on_unused_key();
  }
}

void LineEditor::on_tab() {
  if (draft_.menu) return step_menu(+1);
  if (!accept_suggestion()) start_completion(CompletionTrigger::tab);
}

/// Swaps the clusters around the cursor; at the end of a line, the last two.
void LineEditor::transpose() {
  const size_t cursor = input_.cursor();
  // In "abc" with the cursor at the end, it steps back to 2, so that "b" and "c" are swapped to
  // "acb".
  if (cursor == input_.line_end()) input_.set_cursor(input_.previous_cluster());
  const TextRange left{input_.previous_cluster(), input_.cursor()};
  const TextRange right{input_.cursor(), input_.next_cluster()};
  // Nothing stands to the left, so the cursor goes back to where it was.
  if (left.size() == 0) return input_.set_cursor(cursor);
  input_.replace(left.from, right.to, fmt::format("{}{}", right.of(input_.text()), left.of(input_.text())));
}

/// False for a key that ends the search and then acts on what was found.
bool LineEditor::on_search_key(const Key& key) {
  Search& state = *draft_.search;
  const History& history = options_.history;
  // The history's size stands for "no match yet", so the first search backwards begins at the
  // newest entry.
  const size_t shown = state.match.value_or(history.size());
  // Marked as typing so that the steps of one search are undone together.
  keeps_ = {.typing = true, .no_suggestion = true};
  if (is_one_of(key.name, {"ctrl+r", "up"})) {
    search(history.before(shown, state.query));
  } else if (is_one_of(key.name, {"ctrl+s", "down"})) {
    search(history.after(shown, state.query));
  } else if (!key.text.empty()) {
    state.query += key.text;
    // before() looks below its index, so one more lets the entry on show match the longer query
    // too. With entry 3 of 5 on show, the search starts at 4 and tests 3 first.
    search(history.before(std::min(shown + 1, history.size()), state.query));
  } else if (key.name == "backspace") {
    if (!state.query.empty()) state.query.resize(previous_grapheme(state.query, state.query.size()));
    // A shorter query may match newer entries again, so the search restarts from the newest.
    search(history.before(history.size(), state.query));
  } else {
    const bool abandoned = is_one_of(key.name, {"escape", "ctrl+g", "ctrl+c"});
    if (abandoned) state.before.restore(input_);
    draft_.search.reset();
    // Ends the undo run too, so that the next change is recorded separately.
    draft_.typing = false;
    keeps_ = {};
    // Enter keeps the found text but does not accept it yet; that takes another Enter. Other keys,
    // such as an arrow, go on to their usual action.
    return abandoned || key.name == "enter";
  }
  return true;
}

void LineEditor::search(std::optional<size_t> match) {
  draft_.search->failing = !match;
  // Without a match, the last found entry stays on show and remains the place from which the next
  // search goes on.
  if (!match) return;
  draft_.search->match = match;
  input_.set_text(options_.history.at(*match));
}

}  // namespace qorvane::tui
