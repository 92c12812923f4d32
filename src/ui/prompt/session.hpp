#pragma once

#include <functional>
#include <string>

#include "tui/editor/line_editor.hpp"
#include "ui/plain_input.hpp"
#include "ui/prompt/pastes.hpp"
#include "ui/prompt/slot_row.hpp"

namespace qorvane::ui {

/// The line editor with the prompt's rows and keys around it. Main thread only.
class PromptSession {
 public:
  /// A full-screen view that the user asked for; the prompt opens again after it.
  using Detour = std::function<void()>;
  struct Result {
    PlainLine line;
    Detour detour;
  };

  PromptSession(tui::History history, tui::Completer completer);

  /// Shows the prompt once, with the parked input and the pending notice. The caller holds the terminal.
  Result run(const Path& directory, const Event& wake);
  tui::LineEditor& editor() { return editor_; }

 private:
  /// What lasts for one showing of the prompt.
  struct Pass {
    Path directory;
    std::string notice;
    PasteRegistry pastes;
    SlotRow slots;
    Detour detour;
    bool wants_exit = false;
  };

  // session.cpp
  tui::EditorOptions editor_options(tui::History history, tui::Completer completer);
  int draw_header(const tui::Canvas& canvas);
  void draw_slots(const tui::Canvas& row);
  /// With its pastes expanded.
  std::string typed_text();

  // keys.cpp
  void bind_editing_keys();
  void bind_slot_keys();
  void before_key(const tui::Key& key);
  void erase(int direction);
  void leave_for(Detour detour);
  void open_inbox(std::string first_key);
  void on_messages_key();
  void apply_selection();
  void on_slot_mouse(Slot slot, const tui::Mouse& mouse);

  Pass pass_;
  tui::LineEditor editor_;
};

}  // namespace qorvane::ui
