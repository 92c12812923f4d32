/*
 * Binds the prompt's keys and mouse to the editor, the paste registry and the row of slots. The
 * slot bindings carry a condition and apply only while a slot is selected, and before_key drops
 * that selection when the user goes back to editing. An edit ends here in one of three ways:
 * cancelled to exit, withdrawn with a detour to run, or accepted with a slot's command.
 */
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "ui/inbox.hpp"
#include "ui/prompt/prompt.hpp"
#include "ui/prompt/session.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"

namespace qorvane::ui {
namespace {

using tui::EditEnd;

void toggle_detail() {
  const bool detail = !foundation::config_flag("detail");
  foundation::set_runtime_config("detail", detail);
  // The running setting has already changed, so a failed save loses only the memory of it.
  best_effort("save the detail preference", [&] { foundation::preferences::set_ui_preference("detail", detail); });
}

}  // namespace

void PromptSession::bind_editing_keys() {
  tui::KeyBindings& keys = editor_.keys();
  tui::TextInput& input = editor_.input();
  keys.bind("paste", [this](const tui::Key& key) {
    editor_.insert(pass_.pastes.summarize(key.text));
    editor_.start_completion(tui::CompletionTrigger::typing);
  });
  keys.bind("backspace", [this] { erase(-1); });
  keys.bind("delete", [this] { erase(+1); });
  keys.bind("ctrl+d", [this, &input] {
    // On any text at all this is a forward delete, even with the cursor at the end; only an empty
    // input exits.
    if (!input.text().empty()) return erase(+1);
    pass_.wants_exit = true;
    editor_.finish(EditEnd::cancelled);
  });
  keys.bind("escape", [&input] {
    input.set_text("");
    set_run_input_state(RunInputState::input_active);
  });
  keys.bind("ctrl+x ctrl+s", [this, &input] {
    if (const auto stretch = editor_.selection()) pass_.pastes.fold(input, *stretch);
  });
  keys.bind("ctrl+x ctrl+o", [this, &input] { pass_.pastes.unfold(input); });
  keys.bind("ctrl+o", toggle_detail);
  keys.bind_each({"alt+r", "alt+R"}, [this] { leave_for(seams().open_retask_view); });
  // The empty action swallows the arrows while input_arrow_keys is off. The condition reads the
  // setting itself, so a change needs no new binding.
  keys.bind_each({"left", "right", "up", "down"}, [] {}, [] { return !foundation::config_flag("input_arrow_keys"); });
}

void PromptSession::bind_slot_keys() {
  tui::KeyBindings& keys = editor_.keys();
  keys.bind("alt+0", [this] { on_messages_key(); });
  for (size_t index = 0; index < 9; ++index) {
    // alt+1 selects index 0; alt+0 is taken by the messages slot.
    keys.bind(fmt::format("alt+{}", index + 1), [this, index] { pass_.slots.select_nth(index); });
  }
  const auto selected = [this] { return pass_.slots.selection().has_value(); };
  keys.bind_each({"up", "="}, [this] { pass_.slots.cycle(+1); }, selected);
  keys.bind_each({"down", "-"}, [this] { pass_.slots.cycle(-1); }, selected);
  keys.bind("alt+left", [this] { pass_.slots.move(-1); }, selected);
  keys.bind("alt+right", [this] { pass_.slots.move(+1); }, selected);
  keys.bind("escape", [this] { pass_.slots.deselect(); }, selected);
  keys.bind("enter", [this] { apply_selection(); }, selected);
}

/// Typing and the keys of editing let go of a selected slot. The editor's other keys act and leave it selected.
void PromptSession::before_key(const tui::Key& key) {
  // "=" and "-" bring text with them but cycle a selected slot, so they must not count as typing.
  const bool types = !key.text.empty() && !is_one_of(key.name, {"=", "-"});
  if (types || is_one_of(key.name, {"backspace", "delete", "tab", "left", "right", "alt+enter", "ctrl+d", "ctrl+e",
                                    "ctrl+f", "ctrl+o", "ctrl+s", "ctrl+y", "ctrl+z"})) {
    pass_.slots.deselect();
  }
}

/// A slash command's menu follows the shortened word.
void PromptSession::erase(int direction) {
  editor_.erase(direction);
  const tui::TextInput& input = editor_.input();
  // Only the text up to the cursor counts. Shortening "/model" to "/mode" asks for completions
  // again, while a "/" after the cursor doesn't.
  if (trim_view(std::string_view(input.text()).substr(0, input.cursor())).starts_with('/')) {
    editor_.start_completion(tui::CompletionTrigger::typing);
  }
}

void PromptSession::leave_for(Detour detour) {
  pass_.slots.deselect();
  // An unset seam gives an empty detour: the slot is let go, but the edit goes on.
  if (!detour) return;
  pass_.detour = std::move(detour);
  editor_.finish(EditEnd::withdrawn);
}

void PromptSession::open_inbox(std::string first_key) {
  const auto& open = seams().open_inbox;
  // The closure owns copies of the function and the key, because it runs after this call has
  // returned.
  leave_for(open ? Detour([open, key = std::move(first_key)] { open(key); }) : Detour());
}

void PromptSession::on_messages_key() {
  if (pass_.slots.is_selected(Slot::messages)) return pass_.slots.deselect();
  // An empty inbox or one with unread mail selects the slot first. With everything read, the key
  // opens the inbox at once, at no particular message.
  if (inbox().count() == 0 || inbox().has_unread()) return pass_.slots.select(Slot::messages);
  open_inbox("");
}

void PromptSession::apply_selection() {
  if (pass_.slots.is_selected(Slot::messages)) return open_inbox(pass_.slots.selection()->value);
  const auto command = pass_.slots.commit();
  if (!command) return;
  // Must come before set_text, which overwrites what the user had typed.
  park_input(typed_text());
  editor_.input().set_text(*command);
  editor_.finish(EditEnd::accepted);
}

void PromptSession::on_slot_mouse(Slot slot, const tui::Mouse& mouse) {
  using enum tui::Mouse::Action;
  SlotRow& slots = pass_.slots;
  if (mouse.action == press && slots.is_selected(slot)) {
    return slot == Slot::messages ? apply_selection() : slots.deselect();
  }
  const bool wheel = mouse.action == wheel_up || mouse.action == wheel_down;
  if ((wheel || mouse.action == press) && !slots.is_selected(slot)) slots.select(slot);
  // Turning the wheel over an unselected slot selects it and cycles it in the same event. The
  // check is repeated because the selection may not have taken hold.
  if (wheel && slots.is_selected(slot)) slots.cycle(mouse.action == wheel_up ? +1 : -1);
}

}  // namespace qorvane::ui
