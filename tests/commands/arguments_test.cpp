/*
 * Checks how a slash line is split into action, raw text and words, and how words are held against
 * argument rules and completion patterns. The refusal helper chains parsing, rule lookup and
 * validation, so a whole line can be compared with one message.
 */
#include "commands/arguments.hpp"

#include <gtest/gtest.h>

#include <set>

#include "commands/providers.hpp"

namespace qorvane::commands {
namespace {

// Returns the usage error's text, or an empty string when the line passes or no argument rule
// applies. The command must exist, because its spec is dereferenced.
std::string refusal(std::string_view text) {
  try {
    const SlashLine line = parse_slash_command(text);
    if (const auto* rule = find_arg_rule(*find_command_spec(line.action), line)) validate_slash_args(*rule, line.args);
    return "";
  } catch (const SlashCommandUsageError& error) {
    return error.what();
  }
}

TEST(SlashArguments, AreCheckedAgainstTheMostSpecificRule) {
  // An unclosed quote is refused for /tell but accepted for /img, so the outcome depends on the
  // command.
  const std::pair<const char*, const char*> cases[] = {
      {"/task show 12 extra", "Usage: /task show <id>"},
      {"/TASK SHOW 12", ""},
      {"/task add any number of words", ""},
      {"/cwd anything", "Usage: /cwd"},
      {"/v update --force", ""},
      {"/version --force", "Usage: /version [check|update [--force]]"},
      {"/update --force", ""},
      {"/trust allow now", "Unexpected argument: now. Usage: /trust allow [--yes]"},
      {"/tell agent-1 don't stop", "Invalid quoting: No closing quotation. Close the quote or escape it, then retry."},
      {"/img shot.png what's this", ""},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(refusal(line), expected) << line;
}

TEST(SlashCommands, EachNameHasOneRow) {
  std::set<std::string> seen;
  for (const CommandSpec& spec : command_specs()) {
    for (const std::string& name : spec.all_names()) EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

TEST(SlashArguments, KeepTheRawTextBesideTheWords) {
  // The words lose their quotes and are split at the newline, while raw_args keeps both and is
  // trimmed only at its ends.
  const SlashLine line = parse_slash_command("  /Plan enter  'a b'\nc ");
  EXPECT_EQ(line.action, "/plan");
  EXPECT_EQ(line.raw_args, "enter  'a b'\nc");
  EXPECT_EQ(line.args, (Strings{"enter", "a b", "c"}));
  EXPECT_EQ(json_arg_candidates(R"( '{"a": 1}' )"), (Strings{R"('{"a": 1}')", R"({"a": 1})"}));
}

TEST(CompletionRules, MatchOnePartToEachWord) {
  EXPECT_TRUE(CompletionRule{"trust|revoke *"}.matches({"Trust", "x"}));
  EXPECT_FALSE(CompletionRule{"trust|revoke *"}.matches({"trust"}));
  EXPECT_FALSE(CompletionRule{""}.matches({"trust"}));
  EXPECT_TRUE(CompletionRule{"add ..."}.matches({"add", "a", "b"}));
  // The dots cover the words after add; add itself must still be there.
  EXPECT_FALSE(CompletionRule{"add ..."}.matches({}));
}

}  // namespace
}  // namespace qorvane::commands
