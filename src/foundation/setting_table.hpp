#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

/// The declarations behind runtime_config.hpp, and the checks of a value taken by itself.
namespace qorvane::foundation {

struct Setting {
  std::string key;
  Json default_value;  ///< its type is the setting's
  std::string description;
  Json max_mode;  ///< null unless max mode sets it
  bool saved = false;
  bool secret = false;

  enum class Sign { any, positive, nonnegative };
  enum class Form { plain, slots, optional_path, budget };
  Sign sign = Sign::any;
  Form form = Form::plain;
  std::vector<std::string> choices;
  Json range;            ///< [low, high]: anything outside is refused
  Json clamp;            ///< [low, high]: anything outside is moved inside
  std::string at_most;   ///< another setting's key
  std::string at_least;  ///< another setting's key

  /// The value converted to the setting's type. Throws ValueError.
  Json coerce(const Json& value) const;
};

const std::vector<Setting>& setting_table();
/// Null for an unknown key.
const Setting* find_setting(std::string_view key);
/// A finite number from a value or its text. Throws ValueError naming the key.
double number_for(std::string_view key, const Json& value);

}  // namespace qorvane::foundation
