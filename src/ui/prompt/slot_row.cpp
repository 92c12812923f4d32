/*
 * Decides which status slots fit beside the path and holds the pending edit of one of them.
 * `items` filters the slot order by settings, terminal width and remaining room, so `set_room`
 * must come first; selecting and moving go by the same list. `select` copies the value and order
 * in force into `selection_`, `cycle` and `move` change that copy, and `commit` stores what
 * differs.
 */
#include "ui/prompt/slot_row.hpp"

#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "tui/fit.hpp"
#include "ui/inbox.hpp"
#include "ui/status_cache.hpp"
#include "work/plan_mode.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::ui {
namespace {

using tui::Text;

/// The narrowest terminal that shows each slot.
constexpr std::array<int, 6> least_columns{0, 62, 0, 78, 78, 108};

void notify(std::string text) {
  if (!text.empty()) deferred_notices().push(std::move(text));
}

Text message_mark() {
  const size_t unread = inbox().unread_count();
  if (unread == 0) return {};
  return Text("Q", "class:rprompt-logo-letter")
      .add(">", "class:rprompt-logo-gt")
      .add(remove_prefix(inbox().mark_text(unread), LOGO_MARK_PLAIN), "class:rprompt-logo-count");
}

std::string agent_label(const std::string& id) {
  const runtime::AgentPtr agent = runtime::get_agent(id);
  return agent ? or_default(runtime::guarded(agent->name), id) : id;
}

/// Whether the mode gets its star, which the next prompt then explains.
bool draws_approval_star() {
  using Star = work::SessionApprovals::Star;
  // The lock spans the test and the change. Drawing moves an unseen star to drawn and leaves later
  // states alone.
  const auto approvals = work::session_approvals().lock();
  if (approvals->any() && approvals->star == Star::unseen) approvals->star = Star::drawn;
  return approvals->any();
}

}  // namespace

SlotRow::SlotRow() : mode_(current_mode()) {}

SlotRow::ModeBadge SlotRow::current_mode() {
  ModeBadge badge{.label = "ACT"};
  best_effort("show the mode badge", [&] {
    badge.plan = work::plan_mode::is_plan_mode();
    badge.label = work::modes::active_mode_label();
    badge.restricted = badge.plan || work::modes::is_read_only_mode();
  });
  return badge;
}

void SlotRow::set_room(int columns, int taken) {
  columns_ = columns;
  // A 100-column terminal with a 40-cell path leaves 58 cells; at 20 columns an 18-cell path
  // leaves none.
  budget_ = columns - taken - 2;
}

std::string SlotRow::mode_text() const {
  if (is_selected(Slot::mode)) return selection_->value == "act-always" ? "ACT*" : to_upper(selection_->value);
  // The star is asked for last: a restricted mode must not mark it as drawn without showing it.
  return mode_.label + (!mode_.restricted && draws_approval_star() ? "*" : "");
}

/// Empty for a slot that has nothing to show.
Text SlotRow::text_of(Slot slot) const {
  const StatusCache status = status_cache().get();
  const bool pending = is_selected(slot);
  switch (slot) {
    case Slot::messages:
      return message_mark();
    case Slot::agent:
      return Text(pending ? agent_label(selection_->value) : or_default(status.agent, "primary"),
                  "class:rprompt-context");
    case Slot::mode:
      return Text(mode_text(), mode_.restricted ? "class:rprompt-mode-plan" : "class:rprompt-mode-act");
    case Slot::model: {
      const std::string& model = pending ? selection_->value : status.model;
      return Text(model.empty() || model == "auto" ? "auto-routing" : model, "class:rprompt-model");
    }
    case Slot::effort:
      return Text(pending ? selection_->value : foundation::config_text("reasoning_effort"), "class:rprompt-model");
    case Slot::terminal:
      break;
  }
  return status.agent.empty() ? Text() : Text(status.agent + '@' + status.terminal, "class:rprompt-context");
}

std::vector<SlotRow::Item> SlotRow::items() const {
  const Slots allowed = allowed_slots();
  std::vector<Item> items;
  int width = 0;
  // During an edit the pending order is drawn, so a move shows before it is saved.
  for (const Slot slot : selection_ ? selection_->order : saved_slot_order()) {
    if (!has_item(allowed, slot) || columns_ < least_columns[static_cast<size_t>(slot)]) continue;
    const Text text = text_of(slot);
    if (text.empty()) continue;
    // With a budget of 20, slots of 8, 6 and 5 cells add up to 8, 17 and 25, so the third is left
    // out.
    width += tui::pessimistic_width(text.plain()) + (items.empty() ? 0 : static_cast<int>(separator.size()));
    // Stops here rather than trying narrower slots further on: the order is also the priority.
    if (width > budget_) break;
    items.push_back({slot, is_selected(slot) ? Text(text.plain(), "class:rprompt-slot-selected") : text});
  }
  return items;
}

Slots SlotRow::settings_on_screen() const {
  Slots slots;
  for (const Item& item : items()) {
    if (item.slot != Slot::messages) slots.push_back(item.slot);
  }
  return slots;
}

void SlotRow::select(Slot slot) {
  const auto shown = items();
  if (slot == Slot::messages && inbox().count() == 0) {
    notify("No messages.");
  } else if (std::ranges::find(shown, slot, &Item::slot) == shown.end()) {
    notify(
        fmt::format("Slot '{}' is hidden here - widen the terminal or adjust /config rprompt_slots_detail_on / "
                    "rprompt_slots_detail_off.",
                    to_string(slot)));
  } else {
    // Starts from what is in force, so a commit without changes stores nothing.
    selection_ = {.slot = slot, .value = applied_value(slot), .order = saved_slot_order()};
  }
}

void SlotRow::select_nth(size_t index) {
  const Slots slots = settings_on_screen();
  if (index < slots.size()) return select(slots[index]);
  notify(fmt::format("Status slot {} is not visible in the current layout.", index + 1));
}

void SlotRow::cycle(int delta) {
  if (!selection_) return;
  const auto [values, refusal] = slot_choices(selection_->slot);
  if (values.empty()) return notify(refusal);
  const auto found = std::ranges::find(values, selection_->value);
  const auto count = std::ssize(values);
  // From a value that is not among the choices, a step forward goes to the first and a step back
  // to the last.
  if (found == values.end()) {
    selection_->value = delta > 0 ? values.front() : values.back();
  } else {
    // Adding the count keeps the index from going negative: from 0 of 4, a step of -1 gives 3.
    selection_->value = values[(found - values.begin() + delta + count) % count];
  }
}

void SlotRow::move(int delta) {
  if (!selection_) return;
  const Slots slots = settings_on_screen();
  const auto place = std::ranges::find(slots, selection_->slot) - slots.begin();
  // The place equals the size when the selected slot is not on screen or is the message mark.
  if (place == std::ssize(slots) || place + delta < 0 || place + delta >= std::ssize(slots)) return;
  Slots& order = selection_->order;
  // Swaps within the full order, where hidden slots may lie between the two: agent, terminal, mode
  // becomes mode, terminal, agent if terminal is hidden.
  std::iter_swap(std::ranges::find(order, slots[place]), std::ranges::find(order, slots[place + delta]));
}

std::optional<std::string> SlotRow::commit() {
  if (!selection_) return std::nullopt;
  const auto [slot, value, order] = *selection_;
  const bool reordered = order != saved_slot_order();
  // The order is saved first; if that fails, the value is not tried and the selection stays for
  // another attempt.
  Outcome outcome = reordered ? save_slot_order(order) : Outcome();
  std::optional<std::string> command;
  if (outcome && value != applied_value(slot)) {
    // Only the command can hand the conversation to another agent.
    if (slot == Slot::agent) command = "/agent " + value;
    if (!command) outcome = apply_slot_value(slot, value);
    // The badge was read when the row was built, so a changed mode has to be read again.
    mode_ = current_mode();
  } else if (outcome && reordered) {
    outcome.message = "Status layout updated.";
  }
  notify(outcome ? outcome.message : "Status update failed: " + outcome.message);
  if (outcome) deselect();
  return command;
}

}  // namespace qorvane::ui
