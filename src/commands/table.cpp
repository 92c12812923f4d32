/*
 * Turns the rows of commands.json into command specs on first use and answers look-ups by name or
 * alias from that list. A look-up normalizes the word it is given but not the table, so names and
 * aliases in the table have to be in lower case and start with a slash.
 */
#include "commands/table.hpp"

#include "base/data.hpp"

namespace qorvane::commands {
namespace {

SlashArgRule read_rule(const std::string& key, const Json& rule) {
  // A rule without a usage text falls back to its key, such as "/word subcommand".
  return {.max_args = static_cast<size_t>(rule["max_args"].as_int()),
          .usage = rule["usage"].str_or(key),
          .flag_start = rule["flag_start"].to_int(),
          .allowed_flags = rule["allowed_flags"].strings()};
}

CommandSpec read_spec(const Json& row, const Json& hints) {
  CommandSpec spec{.name = row["name"].str(),
                   .aliases = row["aliases"].strings(),
                   .group = row["group"].str(),
                   .description = row["description"].str(),
                   .usage = row["usage"].str(),
                   .help_text = row["help_text"].str()};
  // Last resort for a subcommand: its own description comes first, then the shared hint for that
  // word, then this line.
  const std::string general = fmt::format("{} option · {}", spec.name, or_default(spec.usage, spec.description));
  for (const auto& [word, description] : row["subcommands"].members()) {
    spec.contextual_completions.push_back({word, description.str_or(hints[word].str_or(general))});
  }
  for (const auto& [key, rule] : row["rules"].members()) spec.rules.emplace(key, read_rule(key, rule));
  return spec;
}

}  // namespace

Strings CommandSpec::all_names() const {
  Strings names = aliases;
  names.insert(names.begin(), name);
  return names;
}

const std::vector<CommandSpec>& command_specs() {
  // Built once and constant from then on, so the pointers that find_command_spec hands out stay
  // valid.
  static const auto specs = [] {
    const Json& table = data_json("commands.json");
    std::vector<CommandSpec> rows;
    for (const Json& row : table["commands"].items()) rows.push_back(read_spec(row, table["subcommand_hints"]));
    return rows;
  }();
  return specs;
}

const CommandSpec* find_command_spec(std::string_view name) {
  const std::string word = normalize_command_name(name);
  // The first match in table order wins.
  for (const CommandSpec& spec : command_specs()) {
    if (spec.name == word || has_item(spec.aliases, word)) return &spec;
  }
  return nullptr;
}

Strings reserved_command_names() {
  Strings names;
  for (const CommandSpec& spec : command_specs()) std::ranges::copy(spec.all_names(), std::back_inserter(names));
  return names;
}

// Trimmed before the slash is removed, so that a leading blank cannot hide it: " Help " and
// "/HELP" both become "/help".
std::string normalize_command_name(std::string_view name) { return "/" + remove_prefix(to_lower(trim(name)), "/"); }

}  // namespace qorvane::commands
