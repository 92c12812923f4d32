#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"

/// The process-wide table of typed settings: `data/settings/runtime.json`, then the `budget.` keys.
/// Read a setting each time it is needed; a change takes effect at once for every agent.
namespace qorvane::foundation {

inline constexpr std::array<std::string_view, 6> rprompt_slot_ids{"messages", "agent",  "mode",
                                                                  "model",    "effort", "terminal"};

/// The override, else the default; null for an unknown key.
Json get_runtime_config(std::string_view key);
inline bool config_flag(std::string_view key) { return get_runtime_config(key).as_bool(); }
inline int64_t config_int(std::string_view key) { return get_runtime_config(key).as_int(); }
inline double config_number(std::string_view key) { return get_runtime_config(key).as_double(); }
inline Seconds config_seconds(std::string_view key) { return Seconds(config_number(key)); }
inline std::string config_text(std::string_view key) { return get_runtime_config(key).str(); }

/// Checks, converts and stores, in memory only. False for an unknown key; throws ValueError, with a
/// message fit to show, for a bad value.
bool set_runtime_config(std::string_view key, const Json& value);
/// Drops one override, or all of them.
void reset_runtime_config(std::string_view key);
void reset_runtime_config();
/// The overrides as an object, and their unchecked replacement by such a snapshot.
Json runtime_overrides();
void replace_runtime_overrides(const Json& overrides);
/// Applies the settings that this terminal saved. One that stays refused is skipped.
void restore_saved_settings();

struct SettingDescription {
  std::string key;
  Json value;
  Json default_value;
  bool overridden = false;
  std::string type;  ///< "bool", "int", "float" or "str"
  std::string description;
  std::vector<std::string> choices;  ///< empty unless the values are a closed set
  bool secret = false;

  /// The value for a listing: masked when it is a credential.
  Json shown_value() const;
};
/// Every key with its current value, in table order.
Json list_runtime_config();
std::vector<SettingDescription> describe_runtime_config();
/// No value for an unknown key.
std::optional<SettingDescription> describe_setting(std::string_view key);

/// Lifts the limits to their ceilings and returns the settings it changed.
Json apply_max_config();
bool is_max_mode();
/// The soft cap on a sub-task's turns; none in max mode.
std::optional<int> bounded_turn_limit();
/// What a sub-agent is told of that cap; empty in max mode.
std::string child_turn_limit_note();
/// Tells the user of the cap on standard error, once, and not in max mode.
void maybe_warn_bounded_mode();

}  // namespace qorvane::foundation
