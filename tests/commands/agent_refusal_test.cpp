/*
 * Passes typed slash lines through parse_slash_command and then widening_command, and checks the
 * phrase that comes back. A row pairs a line with the action, plus the subcommand or key where
 * there is one, that should be reported, or with an empty string when nothing should be. Trailing
 * arguments do not appear in the phrase.
 */
#include "commands/agent_refusal.hpp"

#include <gtest/gtest.h>

namespace qorvane::commands {
namespace {

TEST(AgentRefusal, NamesTheCommandsThatWidenWhatAModelMayDo) {
  // Neighbouring rows mark the border: /config allow_remote_exec_without_approval is reported when
  // a value follows it and not when it stands alone, as with /version enterprise. INSTALL comes
  // back in lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"/trust allow --yes", "/trust allow"},
      {"/trust status", ""},
      {"/app trust demo", "/app trust"},
      {"/app start demo", ""},
      {"/private remove ~/secret", "/private remove"},
      {"/private set ~/secret hidden", ""},
      {"/extensions INSTALL ./x", "/extensions install"},
      {"/backend use mine", "/backend use"},
      {"/backend list", ""},
      {"/model add openai $KEY", "/model add"},
      {"/model route add openai $KEY", "/model route add"},
      {"/model route list", ""},
      {"/login", "/login"},
      {"/account switch bob", "/account switch"},
      {"/evolve rollback", "/evolve rollback"},
      {"/version enterprise off", "/version enterprise"},
      {"/version enterprise", ""},
      {"/config allow_remote_exec_without_approval true", "/config allow_remote_exec_without_approval"},
      {"/config allow_remote_exec_without_approval", ""},
      {"/config theme dark", ""},
      {"/config import settings.json", "/config import"},
      {"/term adopt local:pid-1-a --name w", "/term adopt"},
      {"/term accept 00", "/term accept"},
      {"/term release", ""},
  };
  for (const auto& [line, expected] : cases) {
    const SlashLine call = parse_slash_command(line);
    EXPECT_EQ(widening_command(call.action, call).value_or(""), expected) << line;
  }
}

}  // namespace
}  // namespace qorvane::commands
