#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "commands/table.hpp"

/// From a slash line to checked words.
namespace qorvane::commands {

/// Misuse of a command. The message is a whole sentence, shown to the user as it is.
QORVANE_ERROR(SlashCommandUsageError, ValueError);

struct SlashLine {
  std::string line;      ///< as typed
  std::string action;    ///< the command word, in lower case
  std::string raw_args;  ///< all after it, as typed
  Strings args;          ///< `raw_args` as shell words

  /// The argument, or "" when there are fewer.
  std::string arg(size_t index) const { return index < args.size() ? args[index] : std::string(); }
  /// The first argument in lower case, or `fallback` when there is none.
  std::string subcommand(std::string_view fallback = {}) const { return or_default(to_lower(arg(0)), fallback); }
  bool has_flag(std::string_view flag) const { return has_item(args, flag); }
};

/// Throws SlashCommandUsageError for an empty line or bad quoting.
SlashLine parse_slash_command(std::string_view line);
/// The rule of `spec` that the line falls under; null when any words will do.
const SlashArgRule* find_arg_rule(const CommandSpec& spec, const SlashLine& line);
/// Throws SlashCommandUsageError when the words break the rule.
void validate_slash_args(const SlashArgRule& rule, const Strings& args);

/// The first word, and the rest as typed.
std::pair<std::string, std::string> raw_tail_after_word(std::string_view text);
/// Free text, trimmed; without its quotes when it is one quoted word.
std::string decode_text_arg(std::string_view text);
/// The readings of an argument that may be bare or quoted JSON, to be tried in order.
Strings json_arg_candidates(std::string_view text);

}  // namespace qorvane::commands
