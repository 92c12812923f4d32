#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

/// The description of every built-in slash command (`data/commands.json`), whether it has a handler or not.
namespace qorvane::commands {

/// One row of a completion menu.
struct CompletionSpec {
  std::string value;
  std::string description;

  bool operator==(const CompletionSpec&) const = default;
};
using Candidates = std::vector<CompletionSpec>;

/// How many words a command or subcommand takes.
struct SlashArgRule {
  size_t max_args = 0;  ///< the subcommand word included
  std::string usage;
  /// From this argument on, only `allowed_flags` may stand.
  std::optional<size_t> flag_start;
  Strings allowed_flags;
};

struct CommandSpec {
  std::string name;
  Strings aliases;
  std::string group;
  std::string description;
  std::string usage;
  std::string help_text;
  /// The subcommands, each with its description.
  Candidates contextual_completions;
  /// By "/word" or "/word subcommand".
  std::map<std::string, SlashArgRule> rules;

  Strings all_names() const;
  const std::string& usage_or_name() const { return usage.empty() ? name : usage; }
};

/// In the order of the help.
const std::vector<CommandSpec>& command_specs();
/// By name or alias, in any case, with or without the slash. Null when there is none.
const CommandSpec* find_command_spec(std::string_view name);
/// The words that an extension may not take.
Strings reserved_command_names();
/// In lower case, with its slash.
std::string normalize_command_name(std::string_view name);

}  // namespace qorvane::commands
