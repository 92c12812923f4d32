/*
 * Runs the prompt for one input at a time: `run` starts a fresh `pass_`, lets the line editor
 * read, and turns the way the reading ended into a `Result`. The editor calls back for the header,
 * gutter, toolbar and keys, and those callbacks share `pass_`. They hold `this`, so a session has
 * to stay where it was built. `draw_header` gives the slot row its room before the slots are
 * drawn.
 */
#include "ui/prompt/session.hpp"

#include "base/files.hpp"
#include "foundation/runtime_config.hpp"
#include "tui/fit.hpp"
#include "ui/prompt/style.hpp"
#include "ui/prompt/toolbar.hpp"
#include "ui/status_cache.hpp"
#include "ui/theme.hpp"

namespace qorvane::ui {
namespace {

using tui::Text;

int bounded_width(int columns) { return std::max(columns, 20); }

/// The directory in at most `cells` cells, cut at the front: wide characters count twice.
std::string shown_directory(const Path& directory, int cells) {
  std::string shown = abbreviate_home(directory);
  if (tui::pessimistic_width(shown) <= cells) return shown;
  // One cell goes to the ellipsis: of 16 cells the path keeps its last 15.
  return "…" + std::string(tui::last_cells(shown, cells - 1));
}

}  // namespace

PromptSession::PromptSession(tui::History history, tui::Completer completer)
    : editor_(editor_options(std::move(history), std::move(completer))) {
  bind_editing_keys();
  bind_slot_keys();
}

tui::EditorOptions PromptSession::editor_options(tui::History history, tui::Completer completer) {
  return {
      .history = std::move(history),
      .completer = std::move(completer),
      .find_atoms = find_placeholders,
      .atom_style = "class:paste-placeholder",
      .header = [this](const tui::Canvas& canvas) { return draw_header(canvas); },
      .prompt =
          [this] {
            return Text("│ ", pass_.slots.plan_mode() ? "class:prompt-gutter-plan" : "class:prompt-gutter")
                .add("› ", "class:prompt-caret");
          },
      .toolbar = [this](int columns) { return render_toolbar(pass_.slots.selection(), bounded_width(columns)); },
      .before_key = [this](const tui::Key& key) { before_key(key); },
      .on_unused_key = [this] { pass_.slots.deselect(); },
  };
}

PromptSession::Result PromptSession::run(const Path& directory, const Event& wake) {
  // A new pass drops the last showing's pastes, selection and detour, and its slot row reads the
  // mode again. The exchange empties the notice, so it shows once.
  pass_ = {.directory = directory, .notice = pending_prompt_notice().exchange("")};
  editor_.app().set_styles(build_prompt_style(ui_theme_mode()));
  editor_.app().set_mouse(foundation::config_flag("enable_mouse") ? tui::MouseMode::buttons : tui::MouseMode::off);

  const tui::EditEnd end = editor_.read(pending_prompt_default().exchange(""), wake);
  if (end == tui::EditEnd::closed) return {{.end = PlainLine::End::closed}};
  if (end == tui::EditEnd::accepted) return {{.text = trim(typed_text())}};
  if (end == tui::EditEnd::cancelled) return {{.text = pass_.wants_exit ? "/exit" : ""}};
  // Parked with its pastes expanded, because the next pass starts with a new registry that knows
  // none of these placeholders.
  park_input(typed_text());
  return {{.end = PlainLine::End::cancelled}, pass_.detour};
}

std::string PromptSession::typed_text() { return pass_.pastes.expand(editor_.input().text()); }

int PromptSession::draw_header(const tui::Canvas& canvas) {
  const int columns = bounded_width(canvas.width());
  int y = 0;
  if (!pass_.notice.empty()) y = canvas.write(0, Text("  " + pass_.notice, "class:prompt-notice"), true);
  // 80 columns give the path 60 cells, 40 give it 32 and 20 give it 16.
  const std::string path = "  " + shown_directory(pass_.directory, std::clamp(columns - 8, 16, 60));
  canvas.put({0, y}, path, "class:prompt-path");
  pass_.slots.set_room(columns, tui::pessimistic_width(path));
  if (!editor_.app().done()) draw_slots(canvas.row(y));
  return y + 1;
}

void PromptSession::draw_slots(const tui::Canvas& row) {
  const auto items = pass_.slots.items();
  const int gap = static_cast<int>(SlotRow::separator.size());
  // Finds the left edge of a right-aligned row; the extra gap cancels the one counted for the
  // first item. Width 80 with items of 4 and 6 cells: 82 - 7 - 9 = 66, and the row ends just
  // before the last cell.
  int x = row.width() - 1 + gap;
  for (const auto& item : items) x -= item.text.width() + gap;
  for (const auto& item : items) {
    if (&item != &items.front()) x = row.put({x, 0}, SlotRow::separator, "class:rprompt-sep");
    row.sub({x, 0, item.text.width(), 1}).on_mouse([this, slot = item.slot](const tui::Mouse& mouse) {
      on_slot_mouse(slot, mouse);
    });
    x = row.put({x, 0}, item.text);
  }
}

}  // namespace qorvane::ui
