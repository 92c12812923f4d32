// /config and /max for the runtime settings, and /reload for the project's default files.

#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/restart.hpp"
#include "commands/settings/config_completion.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/config_file.hpp"
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "tui/console.hpp"
#include "tui/table.hpp"
#include "tui/widgets.hpp"
#include "ui/theme.hpp"

namespace qorvane::commands {
namespace {

namespace config_file = foundation::config_file;
namespace preferences = foundation::preferences;
using config_file::display_key;
using foundation::describe_setting;
using foundation::SettingDescription;
using tui::console;
using tui::escape;
using Settings = std::vector<SettingDescription>;

// Budget levels live among the other runtime settings and are told apart by their key's prefix
// alone.
bool is_budget_level(const std::string& key) { return key.starts_with(foundation::budget::prefix); }

/// In key order.
Settings settings_where(const std::function<bool(const std::string& key)>& wanted) {
  // Works on its own list of descriptions, so callers may change settings while they walk the
  // result, as `reset_budget` does.
  Settings settings = foundation::describe_runtime_config();
  std::erase_if(settings, [&](const SettingDescription& setting) { return !wanted(setting.key); });
  std::ranges::sort(settings, {}, &SettingDescription::key);
  return settings;
}

/// Those whose key begins so, in any letter case.
Settings settings_starting(const std::string& prefix) {
  return settings_where([&](const std::string& key) { return to_lower(key).starts_with(to_lower(prefix)); });
}

// Describes the setting anew, so after a change it gives the value as stored and not as typed. The
// key must exist: `value()` throws on an unknown one.
std::string shown_value(const std::string& key) { return describe_setting(key).value().shown_value().literal(); }

const char* source_of(const SettingDescription& setting) { return setting.overridden ? "override" : "default"; }

void print_table(const Settings& settings, const std::string& title) {
  tui::Table table({{.header = "Key", .style = "cyan", .no_wrap = true},
                    {.header = "Value"},
                    {.header = "Type", .style = "dim"},
                    {.header = "Source", .style = "dim"},
                    {.header = "Description", .style = "dim"}},
                   {.title = escape(title)});
  // Values, descriptions and the title are escaped because table cells are read as markup, where
  // square brackets would otherwise act as tags.
  for (const SettingDescription& setting : settings) {
    table.add_row({display_key(setting.key), escape(setting.shown_value().literal()), setting.type, source_of(setting),
                   escape(setting.description)});
  }
  console().print(table);
}

void print_setting(const SettingDescription& setting) {
  console().print(tui::InlineSection(tui::markup("Value: [bold]{}[/]\nDefault: {}\nType: {}\nSource: {}\n\n[dim]{}[/]",
                                                 setting.shown_value().literal(), setting.default_value.literal(),
                                                 setting.type, source_of(setting), setting.description),
                                     display_key(setting.key)));
}

void print_unknown(const std::string& key) {
  console().print_format("[red]Unknown config key: {}[/]\n[dim]Run /config to list valid keys.[/]", key);
}

void reapply_theme() {
  ui::apply_ui_theme(foundation::config_text("theme"));
  ui::restore_typeahead();
}

/// Saves those of the changed settings that a terminal keeps, and shows a changed theme.
void settle(const Strings& changed) {
  // Expects the changes to be in the runtime configuration already, since both the values to save
  // and the theme are read from there.
  Json kept = Json::object();
  for (const std::string& key : changed) {
    if (preferences::is_persisted(key)) kept.set(key, foundation::get_runtime_config(key));
  }
  // When none of the keys is kept, the preferences are not written at all.
  if (!kept.empty()) preferences::update_ui_preferences(kept);
  // Either key triggers the theme, even one that is not saved, so that the change is visible at
  // once.
  if (has_item(changed, "theme") || has_item(changed, "markdown_theme")) reapply_theme();
}

/// False, with the reason printed, when the setting refuses the value.
bool change(const std::string& key, const std::string& value) {
  try {
    foundation::set_runtime_config(key, value);
  } catch (const ValueError& refusal) {
    // The refusal names the internal key, which is replaced by the form the user sees elsewhere.
    console().print_text(replace_all(refusal.what(), key, display_key(key)), "red");
    return false;
  }
  // Reached only when the value was accepted, so a refused value is neither saved nor shown.
  settle({key});
  return true;
}

void list_all() {
  // The budget levels are left out of the main table and summed up in one line below it, which
  // adds the number changed only when there are any.
  print_table(settings_where(std::not_fn(is_budget_level)), "Runtime Configuration");
  const Settings levels = settings_where(is_budget_level);
  const auto changed = std::ranges::count(levels, true, &SettingDescription::overridden);
  console().print_format("[dim]budget … — {} context-budget levels{}: /config budget[/]", levels.size(),
                         changed > 0 ? fmt::format(" ({} changed)", changed) : "");
  console().print("[dim]Set with /config <key> <value>; restore with /config reset.[/]");
  console().print("[dim]Narrow the list with a prefix, e.g. /config search[/]");
}

void inspect(const std::string& word) {
  // An exact key wins over a prefix: a word that is itself a key shows that one setting, even if
  // longer keys begin with it.
  if (const auto setting = describe_setting(word)) return print_setting(*setting);
  const Settings matches = settings_starting(word);
  if (matches.empty()) return print_unknown(word);
  print_table(matches, fmt::format("Runtime Configuration · {}*", word));
  console().print_format("[dim]{} of {} keys. Set with /config <key> <value>.[/]", matches.size(),
                         foundation::list_runtime_config().size());
}

void set(const std::string& key, const std::string& value) {
  // Looked up first so that an unknown key gets its own message. Of this description only the type
  // is used later, since the value in it is the one before the change.
  const auto setting = describe_setting(key);
  if (!setting) return print_unknown(key);
  // `change` has already printed why the value was refused, so only the hint is added.
  if (!change(key, value)) return console().print_format("[dim]Run /config {} to inspect the expected type.[/]", key);
  // A setting that this terminal does not save ends with the process: the next one starts from its default.
  console().print_format(
      preferences::is_persisted(key) ? "[green]{} = {} ({})[/]" : "[green]{} = {} ({})[/][dim] · for this session[/]",
      key, shown_value(key), setting->type);
}

void reset_all() {
  // The configuration is reset before the theme is applied again, because the theme's name is read
  // from it.
  foundation::reset_runtime_config();
  preferences::clear_ui_preferences();
  reapply_theme();
  console().print("[green]Runtime config reset to defaults.[/]");
}

void reset_budget() {
  Strings keys;
  // Walks only the budget levels, so other settings keep their values. The keys are collected so
  // that the preferences can be updated in one call after the loop.
  for (const SettingDescription& level : settings_where(is_budget_level)) {
    foundation::reset_runtime_config(level.key);
    keys.push_back(level.key);
  }
  preferences::update_ui_preferences({}, keys);
  console().print_format("[green]Context budget reset to the shipped defaults ({} levels).[/]", keys.size());
}

std::optional<SettingDescription> find_level(const std::string& path) {
  // Lower case on both sides lets a path be typed in any case, while the result carries the key in
  // its own spelling.
  const Settings found = settings_where([&](const std::string& key) { return to_lower(key) == to_lower(path); });
  return found.empty() ? std::nullopt : std::optional(found.front());
}

void budget(const Strings& words) {
  // Tested before any lookup, because `reset` would otherwise be taken for part of a level's path.
  if (to_lower(join(words, " ")) == "budget reset") return reset_budget();
  const std::string path = config_file::dotted_key(words);
  // The words are first read as one complete path, which shows that level. Only if this fails is
  // the last word taken as a value.
  if (const auto level = find_level(path)) return print_setting(*level);
  // For `/config budget search share 0.3` the path is made of `budget search share`, and 0.3 is
  // the value. `cmd_config` has returned for an empty list, so there is a last word to split off.
  if (const auto level = find_level(config_file::dotted_key({words.begin(), words.end() - 1}))) {
    if (!change(level->key, words.back())) return;
    return console().print_format("[green]{} = {}[/]", display_key(level->key), shown_value(level->key));
  }
  // The added dot limits the match to levels below the path: `budget.tool` finds
  // `budget.tool.share` but not `budget.toolbox`.
  const Settings matches = settings_starting(path + ".");
  if (matches.empty()) {
    return console().print_format("[red]Unknown budget level: {}[/]\n[dim]Run /config budget to list every level.[/]",
                                  join(words, " "));
  }
  // Cuts the branch out of a matching key instead of using the typed path, so that it is shown in
  // the key's own letter case.
  const std::string branch = display_key(matches.front().key.substr(0, path.size()));
  print_table(matches, "Context Budget · " + branch);
  console().print_format("[dim]Set with /config {} <level> share <0-1>; .qorvane/budget/ shows what was compressed.[/]",
                         branch);
}

void import_file(const Path& path) {
  Strings keys;
  try {
    // The whole file is parsed before anything is applied, so a syntax error on its last line
    // changes no setting.
    const auto entries = config_file::parse(decode_lossy(read_bytes(path)));
    config_file::apply(entries);
    for (const auto& entry : entries) keys.push_back(entry.key);
  } catch (const OsError& error) {
    return console().print_format("[red]Cannot read {}: {}[/]", path, errno_text(error.code()));
  } catch (const ValueError& error) {
    // This wording holds only as long as `apply` refuses a bad entry before it has set any other.
    return console().print_format("[red]Nothing changed — {}[/]", error.what());
  }
  // A key that occurs twice in the file is counted, saved and listed once, with the value that is
  // in force after `apply`.
  keys = unique_items(keys);
  settle(keys);
  console().print_format("[green]Imported {} setting(s) from {}:[/]", keys.size(), path);
  for (const std::string& key : keys) console().print_format("  {} = {}", display_key(key), shown_value(key));
}

void export_file(const Path& path) {
  Json changed = Json::object();
  AtomicWrite options;
  for (const SettingDescription& setting : foundation::describe_runtime_config()) {
    // Only differences from the defaults are exported, so a later import leaves the other settings
    // as they are.
    if (setting.value == setting.default_value) continue;
    changed.set(setting.key, setting.value);
    // One secret among the changed settings is enough to make the whole file readable and writable
    // by its owner only, since the actual value is written.
    if (setting.secret) options.mode = 0600;
  }
  const std::string note = fmt::format("{} changed setting(s)", changed.size());
  try {
    // Resolves symbolic links first, so the write goes to the file behind a link and does not
    // replace the link itself.
    const Path target = real_path(path);
    // An existing target has to be a regular file. A directory is reported as EISDIR and anything
    // else, such as a device, as EINVAL, through the same handler as real write errors.
    if (path_exists(target) && !is_file(target)) throw OsError(is_dir(target) ? EISDIR : EINVAL);
    make_dirs(target.parent_path());
    write_atomic(target, config_file::render(changed, note), options);
  } catch (const OsError& error) {
    return console().print_format("[red]Cannot write {}: {}[/]", path, errno_text(error.code()));
  }
  console().print_format("[green]Exported {} to {}[/]", note, absolute_path(path));
}

void cmd_config(Invocation& call) {
  const Strings& args = call.args;
  const std::string action = call.subcommand();
  if (args.empty()) return list_all();
  if (action == "import" || action == "export") {
    // Both words are reserved here: `/config import` without a file is a usage error and not a
    // search for a key of that name.
    if (args.size() != 2) throw SlashCommandUsageError(fmt::format("Usage: /config {} <file>", action));
    return (action == "import" ? import_file : export_file)(expand_user(args[1]));
  }
  // Compares the part before the first dot, so `budget` and `budget.search` both go this way. It
  // comes before the general cases, which would read `/config budget reset` as setting the key
  // `budget` to `reset`.
  if (split_once(action, ".").first == "budget") return budget(args);
  // Extra words are refused so that `/config reset theme` does not restore every setting when only
  // one was meant.
  if (action == "reset" && args.size() > 1) {
    throw SlashCommandUsageError("Usage: /config reset — takes nothing more; it restores every setting");
  }
  if (args.size() == 1) return action == "reset" ? reset_all() : inspect(args[0]);
  if (args.size() == 2) return set(args[0], args[1]);
  throw SlashCommandUsageError("Usage: /config [key [value]] | /config reset");
}

void cmd_max(Invocation& /*call*/) {
  const Json lifted = foundation::apply_max_config();
  console().print("[green]MAX mode — all limits lifted (applies to every agent):[/]");
  // Lists what the call returned. Strings are printed bare, because `literal()` is the form used
  // for the other values.
  for (const auto& [key, value] : lifted.members()) {
    console().print_format("  [cyan]{}[/] = {}", key, value.is_string() ? value.str() : value.literal());
  }
  console().print("[dim]Note: max_tokens may be capped lower by the provider. Revert with /config reset.[/]");
}

void cmd_reload(Invocation& call) {
  // Refuses words instead of ignoring them, so nobody takes the command for one that reloads a
  // single file.
  if (!call.args.empty()) throw SlashCommandUsageError("Usage: /reload");
  reload_default_files(call.repl);
}

}  // namespace

void register_config_commands() {
  register_command("/config",
                   {.handler = cmd_config, .completions = config_completions(), .offers_subcommands = false});
  register_command("/max", {cmd_max});
  register_command("/reload", {cmd_reload});
}

}  // namespace qorvane::commands
