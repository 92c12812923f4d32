/*
 * Builds the one table of settings and checks single values against it. The first call to
 * setting_table reads the JSON rows, then appends the budget entries, and find_setting indexes the
 * result by key. Setting::coerce picks a check from the form first and the default's type second.
 * The index points into the table, so the table must stay unchanged once built. at_most and
 * at_least are only loaded here: coerce compares no setting with another.
 */
#include "foundation/setting_table.hpp"

#include "base/data.hpp"
#include "base/text.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::foundation {
namespace {

Setting read_setting(const std::string& key, const Json& row) {
  using enum Setting::Sign;
  using enum Setting::Form;
  // An empty sign sets no limit, and any word but "positive" counts as nonnegative. Likewise a
  // form that is neither empty nor "slots" becomes optional_path.
  const std::string& sign = row["sign"].str();
  const std::string& form = row["form"].str();
  return {.key = key,
          .default_value = row["default"],
          .description = row["description"].str_or("Runtime option"),
          .max_mode = row["max_mode"],
          .saved = row["saved"].as_bool(),
          .secret = row["secret"].as_bool(),
          .sign = sign.empty() ? any : (sign == "positive" ? positive : nonnegative),
          .form = form.empty() ? plain : (form == "slots" ? slots : optional_path),
          .choices = row["choices"].strings(),
          .range = row["range"],
          .clamp = row["clamp"],
          .at_most = row["at_most"].str(),
          .at_least = row["at_least"].str()};
}

std::vector<Setting> read_table() {
  std::vector<Setting> table;
  for (const auto& [key, row] : data_json("settings/runtime.json").members()) table.push_back(read_setting(key, row));
  const Json defaults = budget::config_defaults();
  const Json descriptions = budget::config_descriptions();
  for (const auto& [key, value] : defaults.members()) {
    // Sign, choices, range and clamp keep their defaults, because coerce hands a budget value to
    // budget::validate before it looks at them.
    table.push_back({.key = key,
                     .default_value = value,
                     .description = descriptions[key].str(),
                     .saved = true,
                     .form = Setting::Form::budget});
  }
  return table;
}

// The JSON number 1 throws although the text "1" is true. Text is trimmed and lowercased first, so
// " ON " is true as well.
bool boolean_for(std::string_view key, const Json& value) {
  if (value.is_bool()) return value.as_bool();
  if (!value.is_string()) throw ValueError(fmt::format("{} expects a boolean", key));
  const std::string word = to_lower(trim(value.str()));
  if (is_one_of(word, {"1", "on", "yes", "true"})) return true;
  if (is_one_of(word, {"0", "off", "no", "false"})) return false;
  throw ValueError(fmt::format("{} expects a boolean: true/false, yes/no, on/off, or 1/0", key));
}

int64_t integer_for(std::string_view key, const Json& value) {
  const auto number = value.is_string() ? parse_int(value.str()) : value.to_int();
  if (!number) throw ValueError(fmt::format("{} expects an integer, got {}", key, value.literal()));
  return *number;
}

// " Agent, ,MODE" becomes "agent,mode": blank pieces are skipped, while one unknown slot refuses
// the whole list.
std::string slot_list(std::string_view key, std::string_view text) {
  Strings slots;
  for (const auto& piece : split(to_lower(text), ",")) {
    const std::string slot = trim(piece);
    if (slot.empty()) continue;
    if (!has_item(rprompt_slot_ids, slot)) {
      throw ValueError(fmt::format("{} contains unknown slot {}; expected {}", key, quote_literal(slot),
                                   join(rprompt_slot_ids, ", ")));
    }
    slots.push_back(slot);
  }
  return join(unique_items(slots), ",");
}

std::string checked_text(const Setting& setting, const std::string& text) {
  if (setting.form == Setting::Form::slots) return slot_list(setting.key, text);
  if (setting.form == Setting::Form::optional_path) {
    if (text.find('\0') != text.npos) throw ValueError(setting.key + " cannot contain a null byte");
    return is_one_of(to_lower(trim(text)), {"off", "none", "reset"}) ? "" : trim(text);
  }
  if (setting.choices.empty()) return text;
  // Only the input is lowercased, so the table's choices must be in lower case to match.
  std::string choice = to_lower(trim(text));
  if (!has_item(setting.choices, choice)) throw ValueError(setting.key + " expects " + join(setting.choices, ", "));
  return choice;
}

Json checked_number(const Setting& setting, Json value) {
  const double number = value.as_double();
  // A clamp ends the check before sign and range are looked at, and yields an integer: with [1,
  // 10], 50 becomes 10. Its low bound must not exceed the high one, or std::clamp is undefined.
  if (!setting.clamp.is_null()) return std::clamp(value.as_int(), setting.clamp[0].as_int(), setting.clamp[1].as_int());
  if (setting.sign == Setting::Sign::positive && number <= 0) throw ValueError(setting.key + " must be greater than 0");
  if (setting.sign == Setting::Sign::nonnegative && number < 0) throw ValueError(setting.key + " must be 0 or greater");
  const Json& range = setting.range;
  if (!range.is_null() && (number < range[0].as_double() || number > range[1].as_double())) {
    throw ValueError(fmt::format("{} must be between {} and {}", setting.key, range[0].text(), range[1].text()));
  }
  return value;
}

}  // namespace

Json Setting::coerce(const Json& value) const {
  if (form == Form::budget) return budget::validate(key, value);
  if (default_value.is_bool()) return boolean_for(key, value);
  if (default_value.is_int()) return checked_number(*this, integer_for(key, value));
  if (default_value.is_float()) return checked_number(*this, number_for(key, value));
  return checked_text(*this, value.is_string() ? value.str() : value.literal());
}

const std::vector<Setting>& setting_table() {
  static const std::vector<Setting> table = read_table();
  return table;
}

const Setting* find_setting(std::string_view key) {
  // The keys are views of the table's own strings. emplace keeps the first entry, so a JSON row
  // wins over a budget entry of the same key.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Setting*> by_key;
    for (const Setting& setting : setting_table()) by_key.emplace(setting.key, &setting);
    return by_key;
  }();
  const auto found = index.find(key);
  return found == index.end() ? nullptr : found->second;
}

double number_for(std::string_view key, const Json& value) {
  const auto number = value.to_double();
  // NaN has to stop here: the sign and range comparisons in checked_number are all false for it,
  // so it would pass them.
  if (!number || !std::isfinite(*number)) {
    throw ValueError(fmt::format("{} expects a number, got {}", key, value.literal()));
  }
  return *number;
}

}  // namespace qorvane::foundation
