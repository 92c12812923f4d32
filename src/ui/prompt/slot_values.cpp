/*
 * Reads, lists and stores the values that the status slots edit. `applied_value` gives the value
 * in force and `slot_choices` the values to step through from there. Changes go through
 * `apply_slot_value` and `save_slot_order`, which report a failure as an `Outcome` for the slot
 * row to show. Both the saved order and the allowed slots are comma-separated settings that
 * `parse_slots` turns into slots.
 */
#include "ui/prompt/slot_values.hpp"

#include "base/enum_names.hpp"
#include "base/env.hpp"
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/model_cache.hpp"
#include "gateway/routes.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/terminals.hpp"
#include "ui/inbox.hpp"
#include "ui/prompt/prompt.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::ui {
namespace {

namespace routes = gateway::routes;

constexpr EnumNames<Slot, 6> slot_names{foundation::rprompt_slot_ids};

// Unknown names are skipped and a repeated one keeps its first place: mode, x, model, mode gives
// mode, model.
Slots parse_slots(const Strings& names) {
  Slots slots;
  for (const std::string& name : names) {
    const auto slot = slot_names.parse(trim(name));
    if (slot && !has_item(slots, *slot)) slots.push_back(*slot);
  }
  return slots;
}

/// Sets a runtime setting and keeps it for this terminal. `subject` names it in a failure.
Outcome store_setting(std::string_view key, const std::string& value, std::string_view subject) {
  try {
    foundation::set_runtime_config(key, value);
    foundation::preferences::set_ui_preference(key, value);
    return {};
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("Could not persist {}: {}", subject, error.what()));
  }
}

bool is_automatic(std::string_view model) { return is_one_of(model, {"", "auto", "auto-routing"}); }

std::string applied_model() {
  // The active route's model comes first, then the cached status, then the saved choice.
  const std::string model =
      or_default(routes::active_model(), or_default(status_cache().get().model, foundation::get_selected_model()));
  // Three spellings come out as the one that `model_choices` lists, so cycling finds its place.
  return is_automatic(model) ? "auto" : model;
}

Strings keys_of(const std::vector<MailItem>& items) {
  Strings keys;
  for (const MailItem& item : items) keys.push_back(item.key);
  return keys;
}

SlotChoices agent_choices() {
  if (!seams().agents_switchable)
    return {.refusal = "What you type goes to the primary agent; the others take work from it."};
  const auto agents = runtime::get_all_agents();
  if (agents.size() < 2) return {.refusal = "Only one agent is registered - /hire <name> adds another."};
  Strings ids;
  for (const auto& agent : agents) {
    const bool primary = runtime::guarded(agent->role) == runtime::AgentRole::primary;
    // A primary agent goes to the front and the others keep their order: b, p, c with primary p
    // becomes p, b, c.
    ids.insert(primary ? ids.begin() : ids.end(), agent->id);
  }
  return {ids};
}

SlotChoices mode_choices() try {
  // Plan leads the list; if `list_modes` names it too, `unique_items` drops the repeat.
  Strings names{"plan"};
  for (const auto& mode : work::modes::list_modes()) {
    names.push_back(mode.name);
    if (mode.name == "act") names.emplace_back("act-always");
  }
  return {unique_items(names)};
} catch (const std::exception& error) {
  return {.refusal = fmt::format("Mode cycle failed: {}", error.what())};
}

SlotChoices model_choices() {
  Strings ids = gateway::model_cache::ids_or_fetch(refresh_live_prompt);
  // An empty list stays empty, without a refusal, so cycling leaves the value alone and says
  // nothing until the models are there.
  if (!ids.empty()) ids.insert(ids.begin(), "auto");
  return {unique_items(ids)};
}

Outcome apply_model_choice(const std::string& value) {
  // The empty string stands for automatic routing from here on; the cache and the message get a
  // readable word instead.
  const std::string model = is_automatic(value) ? "" : value;
  const std::string terminal =
      or_default(runtime::agent_scope_terminal(runtime::get_current_agent()), runtime::root_terminal);
  if (!runtime::set_terminal_model_selection(terminal, {.model = model})) {
    return Outcome::failure(fmt::format("Terminal '{}' is unavailable.", terminal));
  }
  // A choice for another terminal leaves the general selection as it is.
  if (terminal == runtime::root_terminal) foundation::set_model_selection(model);
  // The slot row draws from this cache, so without the update it could go on showing the old
  // model.
  status_cache().lock()->model = or_default(model, "auto");

  std::string message = fmt::format("Model set to {}.", or_default(model, "auto-routing"));
  // A model choice also returns to the default route, unless the environment override is set.
  if (routes::selected_name() != routes::DEFAULT_ROUTE && env::get(routes::ENV_OVERRIDE).empty()) {
    routes::select(routes::DEFAULT_ROUTE);
    message += fmt::format(" Model route: back to {}.", routes::DEFAULT_ROUTE);
  }
  return Outcome::success(message);
}

}  // namespace

std::string_view to_string(Slot slot) { return slot_names.name(slot); }

Slots saved_slot_order() {
  Strings names = split("messages," + foundation::config_text("rprompt_slot_order"), ",");
  // Appending every id fills the gaps, as `parse_slots` drops repeats: a saved mode,model gives
  // messages, mode, model, agent, effort, terminal.
  names.insert(names.end(), foundation::rprompt_slot_ids.begin(), foundation::rprompt_slot_ids.end());
  return parse_slots(names);
}

Outcome save_slot_order(const Slots& order) {
  Strings names;
  for (const Slot slot : order) names.emplace_back(to_string(slot));
  return store_setting("rprompt_slot_order", join(names, ","), "the status-slot order");
}

Slots allowed_slots() {
  const char* key = foundation::config_flag("detail") ? "rprompt_slots_detail_on" : "rprompt_slots_detail_off";
  return parse_slots(split(foundation::config_text(key), ","));
}

std::string applied_value(Slot slot) {
  switch (slot) {
    case Slot::messages: {
      // Unread messages come first; with none unread, the first of all messages is taken.
      const Strings keys = keys_of(inbox().has_unread() ? inbox().unread() : inbox().items());
      return keys.empty() ? "" : keys.front();
    }
    case Slot::agent:
      return runtime::get_current_agent_id();
    case Slot::mode:
      return work::current_mode_choice();
    case Slot::model:
      return applied_model();
    case Slot::effort:
      return or_default(foundation::config_text("reasoning_effort"), "none");
    case Slot::terminal:
      break;
  }
  return "";
}

SlotChoices slot_choices(Slot slot) {
  switch (slot) {
    case Slot::messages:
      return {keys_of(inbox().items())};
    case Slot::agent:
      return agent_choices();
    case Slot::mode:
      return mode_choices();
    case Slot::model:
      return model_choices();
    case Slot::effort:
      return {foundation::describe_setting("reasoning_effort")->choices};
    case Slot::terminal:
      break;
  }
  return {.refusal = "Terminal ownership is changed with /station, not the slot cycle."};
}

Outcome apply_slot_value(Slot slot, const std::string& value) try {
  if (slot == Slot::mode) return work::apply_mode_choice(value);
  if (slot == Slot::model) return apply_model_choice(value);
  // Whatever is neither mode nor model is stored as the effort, so other slots must not be passed
  // in.
  const Outcome stored = store_setting("reasoning_effort", value, "reasoning_effort");
  return stored ? Outcome::success(fmt::format("Reasoning effort set to {}.", value)) : stored;
} catch (const std::exception& error) {
  return Outcome::failure(error.what());
}

}  // namespace qorvane::ui
