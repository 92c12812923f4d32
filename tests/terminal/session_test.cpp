#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/shell_words.hpp"
#include "support/sandbox.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/marker_exec.hpp"
#include "terminal/process_table.hpp"
#include "terminal/sub_terminal.hpp"

namespace qorvane::terminal {
namespace {

using test::eventually;

CommandResult run(const SessionOptions& options, Seconds timeout = 20s) {
  return InteractiveSession(options).run_to_completion(timeout);
}

TEST(InteractiveSession, ReportsHowItsProcessEnded) {
  // A sub-terminal's first process ends as the command that its keeper runs.
  for (const bool keeps : {false, true}) {
    EXPECT_EQ(run({.command = "exit 3", .keeps_descendants = keeps}).returncode, 3) << keeps;
    EXPECT_EQ(run({.command = "kill -KILL $$", .keeps_descendants = keeps}).returncode, 137) << keeps;
    EXPECT_EQ(run({.command = "kill -HUP $$", .keeps_descendants = keeps}).returncode, 129) << keeps;
    EXPECT_EQ(run({.command = "true", .cwd = "missing", .keeps_descendants = keeps}).returncode, 126) << keeps;
    EXPECT_EQ(run({.command = "sleep 60", .keeps_descendants = keeps}, 50ms).returncode, -1) << keeps;
  }
}

TEST(SubTerminal, ItsProcessIsTheCommandThatItsKeeperRuns) {
  InteractiveSession session({.command = "echo pid=$$.; exec sleep 60", .keeps_descendants = true});
  std::string said;
  ASSERT_TRUE(eventually([&] { return contains(said += session.read_output(1s), "."); })) << said;
  EXPECT_TRUE(contains(said, fmt::format("pid={}.", session.pid()))) << said;
}

TEST(InteractiveSession, KeepsCharactersWholeAndPositionsValidPastTheCap) {
  InteractiveSession session({.command = "yes 完了 | head -n 200000 | tr -d '\\n'; printf \"$(seq -s '' 300000)\""});
  session.run_to_completion(60s);
  const size_t digits = 1'688'895;
  ASSERT_EQ(session.output_total(), 400'000 + digits);
  EXPECT_LE(char_count(session.output_from(1)), InteractiveSession::max_retained_output);
  EXPECT_EQ(session.output_from(session.output_total() - 12), "299999300000");
  EXPECT_EQ(session.output_from(session.output_total()), "");
}

TEST(InteractiveSession, TakesMoreInputThanTheTerminalBuffers) {
  InteractiveSession session({.command = "sleep 0.1; wc -c"});
  session.send_keys(repeat(repeat("x", 99) + "\\n", 3000) + "\\x04");
  EXPECT_EQ(session.run_to_completion(20s).out, "300000");
}

TEST(InteractiveSession, CloseKillsAProcessThatIgnoresSignals) {
  InteractiveSession session({.command = "trap '' TERM HUP; echo ready; sleep 60"});
  ASSERT_TRUE(contains(session.read_output(10s), "ready"));
  session.close();
  EXPECT_EQ(session.returncode(), 137);
  EXPECT_FALSE(session.write_input("x", 1s));
}

TEST(InteractiveSession, CloseKillsWhatIgnoresSignalsAlsoOnceTheShellHasEnded) {
  InteractiveSession session({.command = "(trap '' TERM HUP; exec sleep 3134) & echo ready; wait"});
  ASSERT_TRUE(contains(session.read_output(10s), "ready"));
  const pid_t group = session.pid();
  session.close();
  EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }));
}

TEST(InteractiveSession, WhatItPrintsBeforeItIsTypedToCanCountAsRead) {
  InteractiveSession session({.command = "echo greeting; read line; echo got-$line", .greeting_read = true});
  session.start();
  ASSERT_TRUE(eventually([&] { return contains(session.full_output(), "greeting"); }));
  EXPECT_EQ(session.read_output(0s), "");
  session.type_line("x");
  std::string seen;
  ASSERT_TRUE(eventually([&] { return contains(seen += session.read_output(0s), "got-x"); }));
  EXPECT_FALSE(contains(seen, "greeting"));
}

/// A line editor that switches bracketed paste on gets the next plain command line as one paste; the switch counts
/// once, and a line with other characters is typed as it is.
TEST(InteractiveSession, ACommandLineIsPastedOnlyRightAfterTheEditorAskedForPastes) {
  InteractiveSession session({.command = R"(for i in 1 2 3 4; do [ $i = 2 ] || printf '\033[?2004h'; IFS= read -r l; )"
                                         R"(printf '<%q>\n' "$l"; done)"});
  session.start();
  const auto switches = [&] { return count_of(session.raw_output(), "\x1b[?2004h"); };
  const auto answers = [&] { return count_of(session.full_output(), "<"); };
  ASSERT_TRUE(eventually([&] { return switches() == 1; }));
  session.type_command("echo hi", true);
  ASSERT_TRUE(eventually([&] { return answers() == 1; }));
  session.type_command("echo again", true);
  ASSERT_TRUE(eventually([&] { return answers() == 2 && switches() == 2; }));
  session.type_command("echo é", true);
  ASSERT_TRUE(eventually([&] { return answers() == 3 && switches() == 3; }));
  session.type_command("echo hi", false);
  ASSERT_TRUE(eventually([&] { return answers() == 4; }));
  const Strings lines = split(session.full_output(), "\n");
  Strings got;
  std::ranges::copy_if(lines, std::back_inserter(got), [](const std::string& line) { return line.starts_with('<'); });
  EXPECT_EQ(got, (Strings{R"(<$'\E[200~echo hi\E[201~'>)", "<echo\\ again>", "<echo\\ é>", "<echo\\ hi>"}));
}

TEST(InteractiveSession, ASessionLeftToAnotherThreadToStartCountsAsAliveUntilThatIsDecided) {
  InteractiveSession session({.command = "read line; echo got-$line"});
  session.count_as_alive_until_started();
  EXPECT_TRUE(session.is_alive());
  std::thread starter([&] { session.start(); });
  session.type_line("x");  // waits for the process, whichever thread starts it
  ASSERT_TRUE(eventually([&] { return contains(session.full_output(), "got-x"); }));
  starter.join();

  InteractiveSession unstartable({.command = "true", .cwd = "missing"});
  unstartable.count_as_alive_until_started();
  unstartable.start();
  EXPECT_FALSE(unstartable.is_alive());
  EXPECT_EQ(unstartable.returncode(), 126);

  InteractiveSession closed({.command = "sleep 60"});
  closed.count_as_alive_until_started();
  closed.close();
  closed.start();
  EXPECT_FALSE(closed.is_alive());
}

/// A tmux server of the test's own.
struct Tmux : testing::Test {
  void SetUp() override {
    env::set("SHELL", "/bin/bash");
    env::set("TMUX", (test::sandbox() / "tmux").string() + ",0,0");
    ASSERT_TRUE(run_process({"tmux", "-f", "/dev/null", "new-session", "-d", "cat"}).ok());
  }
  void TearDown() override { run_process({"tmux", "kill-server"}); }
};

TEST_F(Tmux, OutputAccumulatesWithoutGapsOrRepeatsAndTheStatusIsKept) {
  const auto window =
      start_sub_terminal("seq 2; printf 3; read -s; printf '\\r'; seq 4 1500; read -s; seq 1501 3000; exit 3");
  ASSERT_EQ(window->master_fd(), -1);
  for (const char* last : {"\n3", "\n1500"}) {
    ASSERT_TRUE(eventually([&] { return window->full_output().ends_with(last); }));
    window->send_keys("\n");
  }
  ASSERT_TRUE(eventually([&] { return !window->is_alive(); }));
  EXPECT_EQ(window->returncode(), 3);
  EXPECT_EQ(split_words(window->full_output()), split_words(run_process({"seq", "3000"}).out));
}

TEST_F(Tmux, KeysArriveLiterallyAndAClosedWindowIsDead) {
  const auto window = start_sub_terminal("cat > typed");
  const std::string keys = "-n x;\n;\na\\;\nEnter\n";
  window->send_keys(keys);
  EXPECT_TRUE(eventually([&] { return read_text("typed") == keys; })) << read_text("typed").value_or("");
  run_process({"tmux", "kill-window", "-t", "qorvane-"});
  EXPECT_FALSE(window->is_alive());
}

TEST_F(Tmux, ClosingAWindowEndsWhatIgnoresItsHangUp) {
  const auto window = start_sub_terminal("ps -o pgid= $$ > group; trap '' TERM HUP; sleep 3135");
  ASSERT_TRUE(eventually([] { return parse_int(trim(read_text("group").value_or(""))).has_value(); }));
  const auto group = static_cast<pid_t>(*parse_int(trim(*read_text("group"))));
  ASSERT_FALSE(group_members(group).empty());
  window->close();
  EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }));
}

/// Jobs typed into a sub-terminal's shell that its hang-up would not end, each writing its process id to `job`.
const Strings outliving_jobs{
    "nohup sh -c 'echo $$ > job; exec sleep 3150' >/dev/null 2>&1 &",
    "(trap '' HUP TERM; sh -c 'echo $$ > job; exec sleep 3151') &",
    "setsid sh -c 'echo $$ > job; exec sleep 3152' &",
    "(setsid -f nohup sh -c 'echo $$ > job; exec sleep 3153' >/dev/null 2>&1 &)",
};

/// Closes a shell terminal that runs `job` and tells whether the job ended with it.
::testing::AssertionResult ends_with_its_terminal(const std::string& job, bool tmux) {
  std::filesystem::remove("job");
  const auto terminal = start_sub_terminal("bash", tmux);
  terminal->send_keys(job + "\n");
  if (!eventually([] { return parse_int(trim(read_text("job").value_or(""))).has_value(); }))
    return ::testing::AssertionFailure() << "the job never started";
  const auto pid = static_cast<pid_t>(*parse_int(trim(*read_text("job"))));
  terminal->close();
  if (!eventually([&] { return !start_ticks(pid); })) {
    ::kill(pid, SIGKILL);
    return ::testing::AssertionFailure() << "it outlived its terminal";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Tmux, ClosingAWindowEndsWhatTheShellThereLeftRunning) {
  for (const std::string& job : outliving_jobs) EXPECT_TRUE(ends_with_its_terminal(job, true)) << job;
}

TEST(SubTerminal, ClosingOneEndsWhatTheShellThereLeftRunning) {
  env::set("SHELL", "/bin/bash");
  for (const std::string& job : outliving_jobs) EXPECT_TRUE(ends_with_its_terminal(job, false)) << job;
}

TEST_F(Tmux, AShellInAWindowRunsAgentCommands) {
  const auto window = start_sub_terminal("bash");
  const Json result = exec_in_deployed_shell("echo one; echo \"two!\"; false", *window);
  EXPECT_EQ(result["result"].str(), "one\ntwo!");
  EXPECT_EQ(result["returncode"], Json(1));
}

TEST(SubTerminal, FallsBackToAPseudoTerminalWhenTmuxFails) {
  env::set("TMUX", (test::sandbox() / "no-server").string() + ",0,0");
  EXPECT_GE(start_sub_terminal("cat")->master_fd(), 0);
}

TEST(SubTerminal, TheNestedCommandLineQuotesValuesAndRefusesBadNames) {
  Strings words = shell_split(build_connected_subterminal_cmd(
      {.terminal_name = "a b", .terminal_id = "t", .depth = 0, .env = {{"NOTE", "it's"}}, .cwd = "/x y"}));
  words.at(6) = "program";
  EXPECT_EQ(
      join(words, "|"),
      "cd|--|/x y|&&|QORVANE_TERMINAL_ID=t|NOTE=it's|program|--depth|1|--terminal-name|a b|--parent-terminal|term0");
  EXPECT_THROW(build_connected_subterminal_cmd({.env = {{"A;b", "1"}}}), ValueError);
}

}  // namespace
}  // namespace qorvane::terminal
