#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

/// The settings behind the prompt's status slots: their values, their choices, and how a choice is applied.
namespace qorvane::ui {

/// In the order of `foundation::rprompt_slot_ids`.
enum class Slot { messages, agent, mode, model, effort, terminal };
using Slots = std::vector<Slot>;
std::string_view to_string(Slot slot);

/// All slots in the saved order, the message mark first.
Slots saved_slot_order();
Outcome save_slot_order(const Slots& order);
/// Those that the settings allow while `detail` is as it is.
Slots allowed_slots();

/// The value in force; for the message mark, the key of the message to begin with.
std::string applied_value(Slot slot);

struct SlotChoices {
  Strings values;
  std::string refusal;  ///< why there are none, when the user should be told
};
/// Never waits: the model list is fetched in the background, and has no values until then.
SlotChoices slot_choices(Slot slot);

/// Applies a mode, model or effort.
Outcome apply_slot_value(Slot slot, const std::string& value);

}  // namespace qorvane::ui
