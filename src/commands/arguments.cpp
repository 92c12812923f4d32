#include "commands/arguments.hpp"

#include "base/shell_words.hpp"

namespace qorvane::commands {

SlashLine parse_slash_command(std::string_view line) {
  const auto [word, raw_args] = raw_tail_after_word(trim(line));
  if (word.empty()) throw SlashCommandUsageError("Empty slash command. Run /help for available commands.");
  SlashLine parsed{.line = std::string(line), .action = to_lower(word), .raw_args = raw_args};
  try {
    parsed.args = shell_split(raw_args);
  } catch (const ValueError& error) {
    const bool takes_free_text = is_one_of(parsed.action, {"/img", "/video", "/search", "/fork", "/resume"});
    if (!takes_free_text) {
      throw SlashCommandUsageError(
          fmt::format("Invalid quoting: {}. Close the quote or escape it, then retry.", error.what()));
    }
    parsed.args = split_words(raw_args);
  }
  return parsed;
}

const SlashArgRule* find_arg_rule(const CommandSpec& spec, const SlashLine& line) {
  const std::string subcommand = " " + line.subcommand();
  for (const auto& key : {line.action + subcommand, line.action, spec.name + subcommand, spec.name}) {
    if (const auto rule = spec.rules.find(key); rule != spec.rules.end()) return &rule->second;
  }
  return nullptr;
}

void validate_slash_args(const SlashArgRule& rule, const Strings& args) {
  if (args.size() > rule.max_args) throw SlashCommandUsageError("Usage: " + rule.usage);
  for (size_t index = rule.flag_start.value_or(args.size()); index < args.size(); ++index) {
    if (!has_item(rule.allowed_flags, args[index])) {
      throw SlashCommandUsageError(fmt::format("Unexpected argument: {}. Usage: {}", args[index], rule.usage));
    }
  }
}

std::pair<std::string, std::string> raw_tail_after_word(std::string_view text) {
  Strings pieces = split_words(text, 1);
  pieces.resize(2);
  return {pieces[0], pieces[1]};
}

std::string decode_text_arg(std::string_view text) {
  const auto words = try_shell_split(text);
  return words && words->size() == 1 ? words->front() : trim(text);
}

Strings json_arg_candidates(std::string_view text) {
  return is_blank(text) ? Strings() : unique_items({trim(text), decode_text_arg(text)});
}

}  // namespace qorvane::commands
