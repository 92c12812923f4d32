/*
 * Builds the row below the input. Without a selection it shows the session's figures and sheds
 * them as the terminal narrows; with one it shows help for the message mark or for the setting
 * being edited.
 */
#include "ui/prompt/toolbar.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/model_cache.hpp"
#include "gateway/usage.hpp"
#include "runtime/activity.hpp"
#include "ui/inbox.hpp"
#include "ui/output_blocks.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::ui {
namespace {

// Least widths of the optional figures; the token counts have none. At 60 columns the row has time
// and tokens, at 80 it can add the input state, and from 86 it adds the terminal.
constexpr int columns_for_time = 54;
constexpr int columns_for_input_state = 72;
constexpr int columns_for_context = 86;
constexpr std::string_view context_style = "class:stbar-context";
constexpr std::string_view separator_style = "class:stbar-sep";

std::string message_help(const std::string& key, int columns) {
  constexpr std::string_view hint = "  ↑↓ skim  Enter read  Esc cancel";
  std::string label = "messages: none";
  if (const auto item = inbox().get(key)) {
    label = fmt::format("messages {}/{}  {}{}", inbox().index_of(key).value_or(0) + 1, inbox().count(),
                        item->read ? "" : "• ", item->title);
  }
  // Shortens the label and keeps the key hint whole. The hint takes 33 cells, so 80 columns leave
  // 46 for the label, which keeps at least one.
  return first_cells(label, std::max(1, columns - 1 - cell_width(hint))).append(hint);
}

std::string shown_value(const SlotSelection& selection) {
  using gateway::model_cache::FetchState;
  // Of the slot values, the model alone depends on a fetched list, whose loading or failed state
  // is shown in place of the value.
  if (selection.slot != Slot::model) return selection.value;
  const auto [state, error] = gateway::model_cache::status();
  if (state == FetchState::pending) return "loading model list…";
  return state == FetchState::failed ? "model list failed: " + or_default(error, "unknown error") : selection.value;
}

std::string slot_help(const SlotSelection& selection, int columns) {
  const std::string label = join_present({std::string(to_string(selection.slot)), shown_value(selection)}, ": ");
  // Here the cut falls at the end, so a narrow row loses the key help before the value.
  return first_cells(fmt::format("edit {}  ↑↓/-= choose  Alt+←→ move  Enter apply  Esc cancel", label), columns - 1);
}

tui::Text session_figures(int columns) {
  const StatusCache status = status_cache().get();
  tui::Text row;
  if (columns >= columns_for_context) {
    // A terminal that is down says so even if it is deployed.
    const std::string_view state = status.terminal_down ? "down" : status.deployed ? "deployed" : "temporary";
    row.add(fmt::format("{} · {}{}", status.terminal, state, foundation::config_flag("detail") ? " · detail" : ""),
            context_style);
    row.add("  │  ", separator_style);
  }
  if (columns >= columns_for_time) {
    row.add("last " + or_default(fmt_elapsed(runtime::last_thinking_time().count()), "—"), "class:stbar-time");
    row.add("  ·  ", separator_style);
  }
  const auto totals = gateway::usage::session_totals();
  row.add(fmt::format("↑{} ↓{}", compact_count(totals.in), compact_count(totals.out)), "class:stbar-tokens");
  const bool queued = status.run_input_state == RunInputState::queued;
  if (columns >= columns_for_input_state && (queued || status.run_input_state == RunInputState::input_active)) {
    row.add("  ·  ", separator_style).add(queued ? "input queued" : "input ready", context_style);
  }
  return row;
}

}  // namespace

tui::Text render_toolbar(const std::optional<SlotSelection>& selection, int columns) {
  if (!selection) return session_figures(columns);
  return tui::Text(
      selection->slot == Slot::messages ? message_help(selection->value, columns) : slot_help(*selection, columns),
      context_style);
}

}  // namespace qorvane::ui
