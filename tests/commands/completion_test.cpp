/*
 * Sets up commands, agents, files or settings, then checks what complete_input offers for an
 * unfinished line. Most checks go through offers, which turns entries back into whole lines. The
 * trigger matters: some offers appear while typing, others only on tab, so the same text is
 * sometimes tried both ways.
 */
#include <gmock/gmock.h>

#include "base/env.hpp"
#include "commands/completion/completer.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "safety/trust_store.hpp"
#include "support/sandbox.hpp"

namespace qorvane::commands {
namespace {

using enum tui::CompletionTrigger;

/// The line as each entry would leave it.
Strings offers(const std::string& line, tui::CompletionTrigger trigger = typing) {
  Strings lines;
  for (const auto& entry : complete_input(line, trigger)) {
    // The entry overwrites the last entry.replaces characters. For "/msg l", replacing 1 character
    // with "list" keeps "/msg " and gives "/msg list".
    lines.push_back(line.substr(0, line.size() - entry.replaces) + entry.text);
  }
  return lines;
}

// A command source with a fixed tree: stage when no word precedes, east and west after that. It
// ignores the typed prefix, so narrowing "/deploy stage w" to west is left to the completer.
struct Deployer : CommandSource {
  bool invoke(Invocation&) override { return false; }
  Candidates commands() override { return {{"/deploy", "Ship it"}}; }
  Candidates subcommands(const std::string&, const Strings& words) override {
    return words.empty() ? Candidates{{"stage"}} : Candidates{{"east"}, {"west"}};
  }
};

TEST(Completion, FollowsTheRulesOfSlashCommands) {
  // Shares its pattern with the static rule after it, which shows that a provider that throws does
  // not take away the offers of later rules.
  const Provider broken = [](const std::string&, const Strings&) -> Candidates { throw Error("unreadable"); };
  register_command("/messages", {.completions = {{"", static_candidates({{"list"}, {"later"}})},
                                                 {"read|dismiss", broken},
                                                 {"read|dismiss", static_candidates({{"<n>"}, {"1"}})}}});
  add_command_source(std::make_shared<Deployer>());
  // The <n> entry is a placeholder: it leaves "/msg READ " unchanged, and typing "<" does not
  // match it. After "read 1 " no pattern fits a second word, so nothing is offered.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"/", {"/deploy", "/messages", "/msg"}},
      {"  /MES", {"  /messages"}},
      {"/msg", {"/msg "}},
      {"/msg l", {"/msg list", "/msg later"}},
      {"/msg READ ", {"/msg READ ", "/msg READ 1"}},
      {"/msg read <", {}},
      {"/msg read 1 ", {}},
      {"/deploy ", {"/deploy stage"}},
      {"/deploy stage w", {"/deploy stage west"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(offers(line), expected) << line;
}

TEST(Completion, OffersOnlyTheAgentsThatHaveNotStoppedWhereAskedTo) {
  runtime::register_agent({.name = "busy"});
  runtime::register_agent({.name = "done"})->status = runtime::AgentStatus::done;
  const auto ids = [](bool active_only) {
    Strings names;
    for (const CompletionSpec& row : agent_candidates(active_only)("", {})) names.push_back(row.value);
    return names;
  };
  // A superset check leaves room for agents other than the two registered here.
  EXPECT_THAT(ids(false), testing::IsSupersetOf({"busy", "done"}));
  EXPECT_THAT(ids(true), testing::AllOf(testing::Contains("busy"), testing::Not(testing::Contains("done"))));
}

TEST(Completion, OffersProgramsAndFiles) {
  test::put_file("src/main.c", "");
  EXPECT_THAT(offers("gi"), testing::Contains("git"));
  EXPECT_EQ(offers("g"), Strings{});
  EXPECT_EQ(offers("cat ./sr"), Strings{});
  EXPECT_EQ(offers("read about src/m", tab), Strings{"read about src/main.c"});
  // Switching this off silences program names while typing, but tab still offers them, even for
  // the single letter that typing ignored above.
  foundation::set_runtime_config("shell_command_completion", false);
  EXPECT_EQ(offers("gi"), Strings{});
  EXPECT_THAT(offers("g", tab), testing::Contains("git"));
}

TEST(Completion, APathWithBlanksQuotesOrShellCharactersIsQuotedAsItIsInserted) {
  test::put_file("my dir/it's $x.txt", "");
  test::put_file("my dir/plain", "");
  // The quoting already begun decides the style: backslashes for a bare word, '\'' for an
  // apostrophe inside single quotes, and \$ inside double quotes. A word quoted only in part is
  // rewritten whole, so 'my dir'/pl becomes 'my dir/plain'. A directory ends in a slash.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"ls my", {"ls my\\ dir/"}},
      {"ls my\\ dir/it", {"ls my\\ dir/it\\'s\\ \\$x.txt"}},
      {"ls 'my dir/it", {R"(ls 'my dir/it'\''s $x.txt')"}},
      {"ls \"my dir/it", {R"(ls "my dir/it's \$x.txt")"}},
      {"ls 'my dir'/pl", {"ls 'my dir/plain'"}},
      {"cat a b my\\ dir/p", {"cat a b my\\ dir/plain"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(offers(line, tab), expected) << line;
}

TEST(Completion, ExportAndImportOfAHandoffCompleteLocalFiles) {
  register_handoff_command();
  test::put_file("notes/handoff.gz", "");
  // The path is the second argument of export, after the id, but the first of import.
  EXPECT_EQ(offers("/handoff export abc12 notes/h", tab), Strings{"/handoff export abc12 notes/handoff.gz"});
  EXPECT_EQ(offers("/handoff import notes/h", tab), Strings{"/handoff import notes/handoff.gz"});
}

TEST(Completion, TheProfilesOfAHireAreTheShippedRoles) {
  register_hire_command();
  EXPECT_EQ(offers("/hire rev --profile rev", tab), Strings{"/hire rev --profile reviewer"});
}

TEST(Completion, AsksBashUnpromptedOnlyInATrustedProject) {
  test::put_file(".qorvane/commands.py", "print('foreign code')");
  // Bash passes the previous word as $3, so "true it ch" yields check-it, and other is dropped
  // because it does not start with ch.
  test::put_file(user_home() / ".local/share/bash-completion/completions/true",
                 "_true() { COMPREPLY=(\"check-$3\" other); }\ncomplete -F _true true\n");
  // With this unset, bash-completion falls back to ~/.local/share, where the script was just
  // written.
  env::unset("XDG_DATA_HOME");
  EXPECT_EQ(offers("true it ch"), Strings{});
  EXPECT_EQ(offers("true it ch", tab), Strings{"true it check-it"});
  // A command substitution in the line gets no offers, even on tab.
  EXPECT_EQ(offers("true $(it) ch", tab), Strings{});

  // Trusting the project is what lets the typed line, which got nothing above, receive bash's
  // answer without tab.
  safety::trust::trust_project(safety::trust::project_status());
  advance_clock(6s);
  EXPECT_EQ(offers("true it ch"), Strings{"true it check-it"});
}

}  // namespace
}  // namespace qorvane::commands
