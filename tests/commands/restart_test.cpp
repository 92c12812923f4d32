/*
 * Checks how launch arguments are rewritten for another account, and when agents count as idle.
 */
#include "commands/restart.hpp"

#include "base/shell_words.hpp"
#include "runtime/agents.hpp"

namespace qorvane::commands {
namespace {

TEST(Restart, RewritesTheArgumentsForTheOtherAccount) {
  struct Case {
    std::string launch;
    Relaunch kind;
    std::string relaunch;
  };
  // A returning launch loses `-e` together with its value, joined or apart, while a launch after
  // login keeps both. New options go ahead of a bare `--`, because what follows it is an operand:
  // there `--account` stays as text.
  const Case cases[] = {
      {"--account=alice task", Relaunch::returning, "task --account U --resume --account-return"},
      {"-e task --account alice -v", Relaunch::returning, "-v --account U --resume --account-return"},
      {"-etask --resume 12ab --account-return", Relaunch::returning, "--account U --resume --account-return"},
      {"--resume --plan", Relaunch::returning, "--plan --account U --resume --account-return"},
      {"-e task --account alice", Relaunch::after_login, "-e task --account U"},
      {"-- --account", Relaunch::after_login, "--account U -- --account"},
  };
  for (const auto& [launch, kind, relaunch] : cases) {
    EXPECT_EQ(join(account_restart_args(shell_split(launch), "U", kind), " "), relaunch) << launch;
  }
}

TEST(Restart, AnAgentIsBusyWhileItWaitsOrItsThreadLives) {
  const runtime::AgentPtr agent = runtime::register_agent();
  EXPECT_TRUE(account_idle());
  agent->status = runtime::AgentStatus::waiting;
  EXPECT_FALSE(account_idle());
  agent->status = runtime::AgentStatus::done;
  // A new event is not set yet, so the agent counts as busy although its status is already done.
  agent->thread = Event();
  EXPECT_FALSE(account_idle());
  agent->thread->set();
  EXPECT_TRUE(account_idle());
}

}  // namespace
}  // namespace qorvane::commands
