/*
 * Answers what each runtime setting is worth now: an override held in memory if there is one, else
 * the default from the setting table. set_runtime_config converts and checks a value before
 * storing it, and restore_saved_settings sends the saved preferences through the same path.
 * replace_runtime_overrides and apply_max_config write to the overrides directly, without those
 * checks. The turn limit and its notices are derived from the current value of max_loops.
 */
#include "foundation/runtime_config.hpp"

#include <unistd.h>

#include "base/fd.hpp"
#include "base/locked.hpp"
#include "foundation/preferences.hpp"
#include "foundation/setting_table.hpp"
#include "tui/console.hpp"

namespace qorvane::foundation {
namespace {

constexpr int bounded_turns = 30;
// The order matters: check_against_others unpacks the three as target, background and foreground.
constexpr std::array<std::string_view, 3> compaction_ratios{
    "budget.thread.compact_target", "budget.thread.compact_background", "budget.thread.compact_foreground"};

auto overrides() {
  static Locked<Json> state(Json::object());
  return state.lock();
}

// The reference leads into the overrides or the table, so callers copy the value or finish with it
// while the overrides are still locked or held as a copy.
const Json& value_in(const Json& overridden, const Setting& setting) {
  const Json* value = overridden.find(setting.key);
  return value ? *value : setting.default_value;
}

/// The rules that tie a setting to others, judged as they would stand with the new value.
void check_against_others(const Setting& setting, const Json& value, const Json& overridden) {
  const auto number = [&](std::string_view key) {
    // Uses the new value for the setting being changed and the present one for the others. The key
    // must be in the setting table, as the result of the lookup is not tested.
    return (key == setting.key ? value : value_in(overridden, *find_setting(key))).as_double();
  };
  if (!setting.at_most.empty() && value.as_double() > number(setting.at_most)) {
    throw ValueError(fmt::format("{} cannot exceed {}", setting.key, setting.at_most));
  }
  if (!setting.at_least.empty() && value.as_double() < number(setting.at_least)) {
    throw ValueError(fmt::format("{} cannot be below {}", setting.key, setting.at_least));
  }
  if (!has_item(compaction_ratios, setting.key)) return;
  const auto [target, background, foreground] = compaction_ratios;
  // With 0.5, 0.6 and 0.8 in force, moving background to 0.85 throws because it would pass
  // foreground. To raise both, raise foreground first.
  if (number(target) <= 0 || number(target) >= number(background) || number(background) >= number(foreground)) {
    throw ValueError("Compaction requires target < background < foreground <= 1");
  }
}

std::string type_name(const Json& value) {
  if (value.is_bool()) return "bool";
  if (value.is_int()) return "int";
  return value.is_float() ? "float" : "str";
}

SettingDescription describe(const Setting& setting, const Json& overridden) {
  return {.key = setting.key,
          .value = value_in(overridden, setting),
          .default_value = setting.default_value,
          .overridden = overridden.has(setting.key),
          .type = type_name(setting.default_value),
          .description = setting.description,
          .choices = setting.choices,
          .secret = setting.secret};
}

}  // namespace

Json get_runtime_config(std::string_view key) {
  const Setting* setting = find_setting(key);
  // The copy is made before the lock is released at the end of the statement.
  return setting ? Json(value_in(*overrides(), *setting)) : Json();
}

bool set_runtime_config(std::string_view key, const Json& value) {
  const Setting* setting = find_setting(key);
  if (!setting) return false;
  Json converted = setting->coerce(value);
  // The lock is held from the check to the store. Otherwise two threads could change two linked
  // settings, each pass against the old values, and leave a pair that breaks the rule.
  const auto overridden = overrides();
  check_against_others(*setting, converted, *overridden);
  overridden->set(key, std::move(converted));
  return true;
}

void reset_runtime_config(std::string_view key) { overrides()->erase(key); }

void reset_runtime_config() { replace_runtime_overrides(Json::object()); }

Json runtime_overrides() { return *overrides(); }

// Takes the object as it is, without conversion or checks, so it suits a copy obtained from
// runtime_overrides.
void replace_runtime_overrides(const Json& replacement) { *overrides() = replacement; }

void restore_saved_settings() {
  // A setting that is checked against another may have to wait for that one.
  Json::Object pending = preferences::get_ui_preferences().members();
  // An unknown key makes set_runtime_config return false, not throw, so it counts as handled and
  // is not tried again.
  const auto accepted = [](const Json::Member& saved) {
    return best_effort("restore a saved setting", [&] { set_runtime_config(saved.first, saved.second); });
  };
  // Repeats as long as a pass gets something accepted. Say a is saved as 50 and may not exceed b,
  // whose default is 40 and saved value 60: if a comes first it is refused, b is accepted, and the
  // second pass accepts a. What no pass accepts is left at its default.
  while (std::erase_if(pending, accepted) > 0) {
  }
}

// An empty secret is shown as it is, which lets the reader see that none has been set.
Json SettingDescription::shown_value() const { return secret && value.truthy() ? Json("********") : value; }

Json list_runtime_config() {
  Json::Object values;
  // One copy for the whole list, so the values belong to the same moment even if another thread
  // changes a setting meanwhile.
  const Json overridden = runtime_overrides();
  for (const Setting& setting : setting_table()) values.emplace_back(setting.key, value_in(overridden, setting));
  return Json::from_members(std::move(values));
}

std::vector<SettingDescription> describe_runtime_config() {
  std::vector<SettingDescription> described;
  const Json overridden = runtime_overrides();
  for (const Setting& setting : setting_table()) described.push_back(describe(setting, overridden));
  return described;
}

std::optional<SettingDescription> describe_setting(std::string_view key) {
  const Setting* setting = find_setting(key);
  if (!setting) return std::nullopt;
  return describe(*setting, *overrides());
}

Json apply_max_config() {
  Json ceilings = Json::object();
  for (const Setting& setting : setting_table()) {
    if (!setting.max_mode.is_null()) ceilings.set(setting.key, setting.max_mode);
  }
  // Overrides of settings without a ceiling stay as they are.
  overrides()->merge(ceilings);
  return ceilings;
}

// There is no separate flag: raising max_loops to its ceiling by hand counts as max mode, and
// lowering it afterwards ends it. The table must keep a max_mode for this setting.
bool is_max_mode() { return config_int("max_loops") >= find_setting("max_loops")->max_mode.as_int(); }

// An empty result means no limit, not a limit of zero.
std::optional<int> bounded_turn_limit() { return is_max_mode() ? std::nullopt : std::optional(bounded_turns); }

std::string child_turn_limit_note() {
  const auto limit = bounded_turn_limit();
  if (!limit) return "";
  return fmt::format(
      "[Note: standard mode — this sub-task is soft-capped at {} turns per round. If the task is long, break it into "
      "smaller steps or ask the user to run /max.]",
      *limit);
}

void maybe_warn_bounded_mode() {
  static std::atomic_flag warned;
  // The mode is tested first, so that calls made in max mode do not use up the single warning. The
  // atomic flag lets one of several threads print it.
  if (is_max_mode() || warned.test_and_set()) return;
  const std::string notice = fmt::format(
      "[standard mode] Sub-tasks are soft-capped at {} turns per round. Long tasks may be interrupted "
      "mid-way. This is a safety valve against runaway loops. For long tasks: break them into smaller "
      "steps, or use /max to lift the cap (at your own risk).",
      bounded_turns);
  // On the terminal that the console draws, a raw write would cut words at the edge and land inside a live
  // region or a full-screen view; the console wraps it and prints it above them.
  if (tui::console().is_terminal() && ::isatty(STDERR_FILENO)) return tui::console().print_text(notice);
  write_all(STDERR_FILENO, notice + "\n");
}

}  // namespace qorvane::foundation
