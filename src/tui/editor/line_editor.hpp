#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tui/application.hpp"
#include "tui/editor/completion_menu.hpp"
#include "tui/editor/history.hpp"
#include "tui/editor/layout.hpp"
#include "tui/editor/undo.hpp"

namespace qorvane::tui {

struct EditorOptions {
  History history;
  Completer completer;
  /// See `TextInput::find_atoms`. Atoms are drawn in `atom_style`.
  std::function<std::vector<TextRange>(std::string_view)> find_atoms;
  std::string atom_style;

  /// Draws the rows above the input, and returns how many they are.
  std::function<int(const Canvas&)> header;
  /// Stands before the input's first row; the other rows are indented as far.
  std::function<Text()> prompt;
  /// The row below the input, for a terminal of that width.
  std::function<Text(int columns)> toolbar;

  /// Told of each key before it acts, and of each that turned out to do nothing.
  std::function<void(const Key&)> before_key;
  std::function<void()> on_unused_key;
};

enum class EditEnd {
  accepted,
  cancelled,  ///< by Ctrl+C
  withdrawn,  ///< ended from outside; it leaves nothing on the screen
  closed,     ///< the terminal's input has ended
};

/// A multi-line input below the ordinary output, with emacs keys, history, suggestions, undo, selection and a
/// completion menu. What other threads print lands above it. All but `app().invalidate()` is for one thread.
class LineEditor {
 public:
  explicit LineEditor(EditorOptions options);
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  /// Edits `initial` until a key ends it or `stop` is set. The text stays in `input()`.
  EditEnd read(const std::string& initial, const Event& stop = {});
  /// Ends the running `read`. An accepted text joins the history.
  void finish(EditEnd end);

  Application& app() { return *app_; }
  /// Later bindings win over the editor's own. Whatever one does to `input()` is one step of undo.
  KeyBindings& keys() { return keys_; }
  TextInput& input() { return input_; }
  /// The stretch marked with Shift and the arrow keys. It ends with the next other key.
  std::optional<TextRange> selection() const;

  /// Takes the place of the selection, if there is one.
  void insert(std::string_view text);
  /// Deletes the selection, else the cluster or atom before (-1) or after (+1) the cursor.
  void erase(int direction);
  /// Up (-1) or down (+1): through the open menu, else between the lines, else through the history.
  void move_vertically(int delta);
  /// Asks the completer, once the keys that have arrived are handled.
  void start_completion(CompletionTrigger trigger);

 private:
  /// What an edit wants to outlive it. All else that belongs to the earlier text ends.
  struct Keeps {
    bool menu = false;
    bool selection = false;
    bool undo_stack = false;
    bool typing = false;  ///< a run of typed characters is undone as one
    bool no_suggestion = false;
  };
  struct Search {
    std::string query;
    InputState before;
    std::optional<size_t> match;
    bool failing = false;
  };
  /// The state of one `read`.
  struct Draft {
    std::optional<EditEnd> end;
    UndoStack undo;
    bool typing = false;
    std::optional<size_t> anchor;  ///< the selection's other end
    std::string suggestion;
    std::optional<CompletionMenu> menu;
    std::optional<CompletionTrigger> completion_wanted;
    std::optional<size_t> recalled;                        ///< the history entry on show
    std::map<std::optional<size_t>, std::string> visited;  ///< the texts left behind while recalling
    std::optional<Search> search;
    int top_row = 0;
  };

  // line_editor.cpp
  void edit(const std::function<void()>& change);
  void launch_completion();
  void show_completions(Completions entries, CompletionTrigger trigger);
  void step_menu(int delta);
  bool move_line(int delta);
  void recall(int delta);
  bool accept_suggestion();

  // editor_keys.cpp
  void bind_editing_keys();
  void bind_selection_keys();
  void on_key(const Key& key);
  void on_other_key(const Key& key);
  void on_tab();
  void transpose();
  bool on_search_key(const Key& key);
  void search(std::optional<size_t> match);

  // editor_view.cpp
  void draw(const Canvas& canvas);
  void draw_input(const Canvas& canvas, const TextLayout& layout);
  Text styled_row(TextRange row) const;
  Text bottom_row(int columns) const;

  EditorOptions options_;
  std::shared_ptr<Application> app_;  ///< shared with the completer's thread
  KeyBindings keys_;
  TextInput input_{true};
  Draft draft_;
  Keeps keeps_;
  uint64_t revision_ = 0;  ///< tells whether completions still answer the input
  bool completing_ = false;
};

}  // namespace qorvane::tui
