#include "work/modes.hpp"

#include "base/enum_names.hpp"
#include "base/regex.hpp"
#include "foundation/file_cache.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/preferences.hpp"
#include "foundation/project.hpp"
#include "work/plan_mode.hpp"
#include "work/tool_sets.hpp"

namespace qorvane::work::modes {
namespace {

using Modes = std::vector<Mode>;

constexpr EnumNames<AutoApprove, 4> postures{{"none", "writes", "commands", "all"}};
constexpr std::string_view default_mode = "act";
constexpr std::string_view preference_key = "mode";
constexpr std::string_view modes_file = "modes.json";

/// This run's choice; until there is one, the terminal's saved choice holds.
Locked<std::optional<std::string>> chosen_mode;

std::optional<Seconds> confirm_window(const Json& seconds) {
  return seconds.as_double(-1) >= 0 ? std::optional(Seconds(seconds.as_double())) : std::nullopt;
}

Mode mode_from_json(const std::string& name, const Json& record, bool builtin) {
  Mode mode{.name = name,
            .description = record["description"].str(),
            .instructions = record["instructions"].str(),
            .denied_tools = record["denied_tools"].strings(),
            .auto_approve = postures.parse(record["auto_approve"].str()).value_or(AutoApprove::none),
            .auto_confirm = confirm_window(record["auto_confirm_seconds"]),
            .delete_auto_confirm = confirm_window(record["delete_auto_confirm_seconds"]),
            .step = record["step"].as_bool(),
            .builtin = builtin};
  if (record["read_only"].as_bool() || record["allowed_tools"].is_array()) {
    Strings allowed = record["read_only"].as_bool() ? read_only_tools() : Strings();
    for (const std::string& tool : record["allowed_tools"].strings()) allowed.push_back(tool);
    mode.allowed_tools = unique_items(allowed);
  }
  return mode;
}

const Modes& builtin_modes() {
  static const Modes modes = [] {
    Modes all;
    for (const auto& [name, record] : data_json("work/modes.json").members())
      all.push_back(mode_from_json(name, record, true));
    return all;
  }();
  return modes;
}

bool is_builtin(std::string_view name) { return data_json("work/modes.json").has(name); }

/// The words that `/mode` gives a meaning of its own cannot name a mode.
bool is_free_name(std::string_view name) {
  static const Regex well_formed("[a-z0-9][a-z0-9_-]{0,39}");
  return well_formed.full_match(name) && !is_builtin(name) &&
         !is_one_of(name, {"plan", "act-always", "always", "approve", "create", "delete", "list", "status"});
}

std::shared_ptr<const Modes> custom_modes() {
  static foundation::FileCache<Modes> cache;
  return cache.get(foundation::project_file(modes_file), [](const Path& path) {
    const Json stored = foundation::load_json(path);
    Modes modes;
    for (const auto& [name, record] : stored["modes"].members())
      if (is_free_name(name)) modes.push_back(mode_from_json(name, record, false));
    std::ranges::sort(modes, {}, &Mode::name);
    return modes;
  });
}

/// Null when unknown. The project's file is read only for a name that is not built in.
std::shared_ptr<const Mode> find_mode(std::string_view name) {
  const std::shared_ptr<const Modes> custom = is_builtin(name) ? nullptr : custom_modes();
  const Modes& modes = custom ? *custom : builtin_modes();
  const auto found = std::ranges::find(modes, name, &Mode::name);
  return found == modes.end() ? nullptr : std::shared_ptr<const Mode>(custom, &*found);
}

std::shared_ptr<const Mode> active_mode() {
  std::optional<std::string> name = chosen_mode.get();
  if (!name) best_effort("read the saved mode", [&] { name = foundation::preferences::get(preference_key).str(); });
  const auto mode = find_mode(or_default(name.value_or(""), default_mode));
  return mode ? mode : find_mode(default_mode);
}

/// Changes the file's table of modes under its lock, and saves it unless `change` refuses.
Outcome edit_custom_modes(const std::function<Outcome(Json&)>& change) {
  try {
    const Path file = foundation::ensure_project_dir() / modes_file;
    const ScopeExit lock = foundation::guard(file.native() + ".lock");
    Json stored = entry_exists(file) ? foundation::load_json(file) : Json::object({{"version", 1}});
    if (!stored.is_object())
      return Outcome::failure(fmt::format("{} is not a JSON object; mend it first.", file.native()));
    Outcome outcome = change(stored.slot("modes"));
    if (outcome) foundation::save_json_atomic(file, stored, {.newline = true});
    return outcome;
  } catch (const Error& error) {
    return Outcome::failure(fmt::format("Could not save modes: {}", error.what()));
  }
}

Outcome switched_to(const std::string& name) {
  chosen_mode.set(name);
  return Outcome::success(fmt::format("Switched to {} mode.", to_upper(name)));
}

}  // namespace

std::string_view to_string(AutoApprove posture) { return postures.name(posture); }
std::optional<AutoApprove> parse_auto_approve(std::string_view text) { return postures.parse(text); }

bool Mode::allows(std::string_view tool) const {
  const auto matches = [&](const std::string& pattern) { return wildcard_match(pattern, tool); };
  return std::ranges::none_of(denied_tools, matches) &&
         (!allowed_tools || std::ranges::any_of(*allowed_tools, matches));
}

bool Mode::is_read_only() const {
  return std::ranges::none_of(tool_set("mutating").items(), [&](const Json& tool) { return allows(tool.str()); });
}

std::vector<Mode> list_modes() {
  Modes modes = builtin_modes();
  std::ranges::copy(*custom_modes(), std::back_inserter(modes));
  return modes;
}

Mode get_active_mode() { return *active_mode(); }

Outcome activate(const std::string& name) {
  if (!find_mode(name)) return Outcome::failure("Unknown mode: " + name);
  try {
    foundation::preferences::set_value(preference_key, name);
  } catch (const Error& error) {
    return Outcome::failure(fmt::format("Could not activate mode: {}", error.what()));
  }
  return switched_to(name);
}

Outcome set_session_mode(const std::string& name) {
  if (find_mode(name)) return switched_to(name);
  Strings names;
  for (const Mode& mode : list_modes()) names.push_back(mode.name);
  return Outcome::failure(fmt::format("Unknown mode: {} (available: {})", name, join(names, ", ")));
}

Outcome create_mode(const Mode& mode) {
  if (!is_free_name(mode.name))
    return Outcome::failure(fmt::format(
        "'{}' cannot name a mode: use up to 40 lower-case letters, digits, - and _, and no built-in name.", mode.name));
  return edit_custom_modes([&](Json& modes) {
    if (modes.has(mode.name)) return Outcome::failure("Mode already exists: " + mode.name);
    modes.set(mode.name, Json::object({{"description", mode.description},
                                       {"instructions", mode.instructions},
                                       {"allowed_tools", mode.allowed_tools},
                                       {"denied_tools", mode.denied_tools},
                                       {"auto_approve", to_string(mode.auto_approve)}}));
    return Outcome::success(fmt::format("Created mode {}.", mode.name));
  });
}

Outcome delete_mode(const std::string& name) {
  if (is_builtin(name)) return Outcome::failure("Built-in modes cannot be deleted.");
  const bool was_active = active_mode()->name == name;
  const Outcome outcome = edit_custom_modes([&](Json& modes) {
    return modes.erase(name) ? Outcome::success(fmt::format("Deleted mode {}.", name))
                             : Outcome::failure("Unknown mode: " + name);
  });
  if (outcome && was_active) activate(std::string(default_mode));
  return outcome;
}

Strings read_only_tools() { return tool_set("read_only").strings(); }

bool is_read_only_mode() { return active_mode()->is_read_only(); }
AutoApprove get_auto_approve() { return active_mode()->auto_approve; }

std::optional<Seconds> get_auto_confirm_timeout(bool destructive) {
  const auto mode = active_mode();
  return destructive ? mode->delete_auto_confirm : mode->auto_confirm;
}

std::string render_prompt_section() {
  const auto mode = active_mode();
  Strings lines{fmt::format("[AGENT MODE: {}]", to_upper(mode->name)), mode->instructions};
  if (mode->is_read_only())
    lines.push_back("This mode is read-only: tools that change files or run commands are blocked.");
  else if (mode->allowed_tools)
    lines.push_back("Only these tools are allowed: " + join(*mode->allowed_tools, ", "));
  if (!mode->denied_tools.empty()) lines.push_back("These tools are blocked: " + join(mode->denied_tools, ", "));
  return join_present(lines, "\n");
}

std::string active_mode_label() { return plan_mode::is_plan_mode() ? "PLAN" : to_upper(active_mode()->name); }

}  // namespace qorvane::work::modes
