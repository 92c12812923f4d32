#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "base/regex.hpp"
#include "base/thread.hpp"
#include "shell_fixture.hpp"
#include "terminal/descendants.hpp"
#include "terminal/marker_run.hpp"
#include "terminal/process_table.hpp"
#include "tui/console.hpp"

namespace qorvane::terminal {
namespace {

struct PersistentShell : WithTerm0 {
  Json exec(const std::string& command, Seconds idle_budget = 20s, const Event& abort = {}) {
    return exec_in_deployed_shell(command, *shell, {.idle_budget = idle_budget, .abort = abort});
  }
  /// Acts, on another thread, once the shell has printed the text.
  Event on_output(const std::string& text, const std::function<void()>& action) {
    return run_in_background("watcher", [=, this] {
      ASSERT_TRUE(test::eventually([&] { return contains(shell->raw_output(), text); }));
      // A listener can be added only once the others have been told of that text.
      shell->listen([](std::string_view, std::string_view) {}).run();
      action();
    });
  }
};

using Exec = std::function<Json(const std::string&, Seconds)>;

/// Commands of every kind, and broken ones, run in an agent's shell as written.
void expect_commands_run_as_written(const Exec& exec) {
  const std::string long_text = repeat("0123456789", 2000);
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"echo 'a  b' && echo c | cat", "a  b\nc", 0},
      {"cat <<'EOF'\none\n  # two\nEOF", "one\n  # two", 0},
      {"printf '%s' 'a\tb'", "a\tb", 0},
      {"echo \"hi!x\" # note", "hi!x", 0},
      {R"(printf '%s' 'a\nb\x41')", R"(a\nb\x41)", 0},
      {"echo é完", "é完", 0},
      {"echo " + long_text, long_text, 0},
      {"sh -c 'exit 127'", "(no output)", 127},
      {"set -e; false; echo reached", "(no output)", 1},
      {"set -o noclobber -u", "(no output)", 0},
      {"echo a > f; echo \"b$UNSET\" > f; cat f", "b", 0},
      {"trap 'echo trapped' ERR; set -o pipefail", "(no output)", 0},
      {"false; false | true", "(no output)", 0},
      {"echo $PAGER $GIT_EDITOR", "cat true", 0},
      {"echo \"[$1]\"", "[]", 0},
  };
  for (const auto& [command, output, status] : cases) {
    const Json result = exec(command, 20s);
    EXPECT_EQ(result["result"].str(), output) << command;
    EXPECT_EQ(result["returncode"], Json(status)) << command;
  }
  for (const char* broken :
       {"echo 'open", "done", "echo )", "ls |", "ls *.none", "set -u; echo $UNSET", "echo ${UNSET:?}"}) {
    EXPECT_GT(exec(broken, 3s)["returncode"].as_int(), 0) << broken;
  }
}

TEST_P(PersistentShell, CommandsRunAsWritten) {
  expect_commands_run_as_written([this](const std::string& command, Seconds budget) { return exec(command, budget); });
}

TEST_P(PersistentShell, TheUserAndTheAgentShareOneShell) {
  make_dirs("sub");
  const Path sub = real_path("sub");
  EXPECT_TRUE(marker_poll_exec(shell, "cd sub").success());
  EXPECT_TRUE(marker_poll_exec(shell, "export A=1").success());
  sync_cwd_from_term0(shell);
  EXPECT_EQ(current_dir(), sub);
  const Json result = exec("echo $A; pwd");
  EXPECT_EQ(result["result"].str(), "1\n" + sub.string());
  EXPECT_EQ(result["cwd"].str(), sub);
  EXPECT_TRUE(exec("seq 150000")["result"].str().starts_with("1\n2\n"));
}

/// A command ends once the shell is back at its editor, so that what the shell runs after it is over too.
TEST_P(PersistentShell, ACommandEndsOnceTheShellHasRunAllItRunsAfterIt) {
  const std::string late = "sleep 0.3; [ -e go ] && rm go && echo late >> late";
  exec(GetParam() == "bash" ? fmt::format("PROMPT_COMMAND='{}'", late)
                            : fmt::format("late() {{ {}; }}; precmd_functions+=(late)", late));
  EXPECT_EQ(exec("touch go; sh -c 'exit 3'")["returncode"], Json(3));
  EXPECT_EQ(try_read_bytes("late"), "late\n");
}

/// Once the model's command is over, what the shell runs of its own accord (a trap on a signal another process sends,
/// a handler of its line editor for a descriptor that another process writes) makes the shell the model's until its
/// next command ends. The other process acts once the command is over: a timer the command set could run out first.
TEST_P(PersistentShell, WhatTheShellRunsOfItsOwnAccordMakesItTheModels) {
  const bool bash = GetParam() == "bash";
  ASSERT_EQ(::mkfifo("wake", 0600), 0);
  exec(bash ? "trap : USR1" : "woken() { read -r -u $1; }; exec {wake}<>wake; zle -F $wake woken");
  EXPECT_FALSE(has_item(descendants::model_processes(), shell->pid()));
  if (bash) ::kill(shell->pid(), SIGUSR1);
  if (!bash) append_bytes("wake", "now\n");
  EXPECT_TRUE(test::eventually([&] { return has_item(descendants::model_processes(), shell->pid()); }));
  exec("true");
  EXPECT_FALSE(has_item(descendants::model_processes(), shell->pid()));
}

TEST_P(PersistentShell, AShellThatLostItsRunnerRunsTheNextCommandOnce) {
  // A command's own 127 is its status, never a sign of the runner missing.
  const Json not_found = exec("echo once >>found; no-such-program-here");
  EXPECT_EQ(not_found["returncode"], Json(127));
  EXPECT_EQ(marker_poll_exec(shell, "f() { return 127; }; f").returncode, 127);
  EXPECT_EQ(read_text("found"), "once\n");
  EXPECT_FALSE(Regex("[0-9a-f]__:999").test(shell->raw_output()));

  EXPECT_EQ(exec("unset -f __qorvane_run_agent; echo gone")["result"].str(), "gone");
  const Json again = exec("echo ran >>runs; cat runs; false");
  EXPECT_EQ(again["result"].str(), "ran");
  EXPECT_EQ(again["returncode"], Json(1));
  EXPECT_TRUE(marker_poll_exec(shell, "unset -f __qorvane_run_user").success());
  const CommandResult typed = marker_poll_exec(shell, "echo typed >>runs; cat runs");
  EXPECT_EQ(typed.out, "ran\ntyped");
  EXPECT_TRUE(typed.err.empty()) << typed.err;

  // A handler of names not found (bash's and zsh's) may give any status, or none of its own.
  for (const std::string status : {"1", "0"}) {
    const std::string handler = fmt::format("{{ echo \"no $1\"; return {}; }}", status);
    EXPECT_EQ(exec(fmt::format("command_not_found_handle() {0}; command_not_found_handler() {0}; "
                               "unset -f __qorvane_run_agent; echo gone",
                               handler))["result"]
                  .str(),
              "gone");
    const Json handled = exec("echo handled " + status);
    EXPECT_EQ(handled["result"].str(), "handled " + status) << handled;
    EXPECT_EQ(handled["returncode"], Json(0)) << handled;
  }
}

/// State that a command leaves in the shell for the commands after it: each is followed by a command of the agent
/// and one of the user, and the shell is set back after.
TEST_P(PersistentShell, TheShellsOwnStateNeverBreaksTheRunner) {
  // Nothing of the runner's piles up from run to run.
  ASSERT_TRUE(marker_poll_exec(shell, "true").success());
  const std::string kept = exec("set | grep -c '^__qorvane'")["result"].str();
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(marker_poll_exec(shell, "true").success());
  EXPECT_EQ(exec("set | grep -c '^__qorvane'")["result"].str(), kept);
  struct Case {
    std::string command, output, next;
  };
  const std::vector<Case> cases = {
      {"IFS=0; echo set", "set", "echo next"},
      {"IFS=e; echo set", "set", "echo next"},
      {"IFS=' _:%'; echo set", "set", "echo next"},
      {"[() { return 1; }; echo defined", "defined", "echo next"},
      {"echo() { :; }; printf 'defined\\n'", "defined", "printf 'next\\n'"},
      {"printf() { return 3; }; local() { return 3; }; eval() { :; }; builtin echo defined", "defined",
       "builtin echo next"},
      {"unset() { :; }; set() { :; }; read() { :; }; trap() { :; }; echo defined", "defined", "echo next"},
      {"alias echo='echo x' printf=false '[=false'; echo set", "set", "\\echo next"},
      {"alias builtin=false command=false; echo set", "set", "echo next"},
      {"cd() { builtin cd \"$@\" && echo moved; }; cd .", "moved", "echo next"},
      {"set -u; echo set", "set", "echo next"},
      {"set -e; echo set", "set", "echo next"},
      {"trap false DEBUG ERR; echo set", "set", "echo next"},
      {"builtin() { :; }; echo defined", "defined", "echo next"},
      {"enable -n echo 2>/dev/null || disable echo; printf 'defined\\n'", "defined", "printf 'next\\n'"},
      {"readonly __qorvane_run_id; echo set", "set", "echo next"},
      {"readonly __qorvane_ran_last; echo set", "set", "echo next"},
  };
  for (const auto& [command, output, next] : cases) {
    // Some of these once made the fallback claim that a command had not run, after which it ran again.
    for (const auto& [line, expected] : {std::pair(command, output), std::pair(next, std::string("next"))}) {
      const Json result = exec(line + "; \\command printf 'x\\n' >>runs", 5s);
      EXPECT_EQ(result["result"].str(), expected) << command << " | " << line << result;
      EXPECT_EQ(result["returncode"], Json(0)) << command << " | " << line << result;
      EXPECT_FALSE(result.has("error")) << command << " | " << line << result;
      const CommandResult typed = marker_poll_exec(shell, next, {.idle_budget = 5s});
      EXPECT_EQ(typed.out, "next") << command;
      EXPECT_TRUE(typed.success()) << command << typed.err;
    }
    EXPECT_EQ(read_text("runs").value_or(""), "x\nx\n") << command;
    remove_file("runs");
    exec(
        "\\builtin unset IFS; \\builtin unset -f '[' echo printf local eval unset set read trap cd; \\builtin unalias "
        "-a");
  }
  // Nor is the probe that brings a shell back, which needs no program either.
  exec("IFS=e; echo() { :; }; PATH=/nowhere");
  EXPECT_THAT(exec("read -t 30 x", 1s)["error"].str(), testing::EndsWith("terminal recovered."));
  EXPECT_EQ(exec("printf next")["result"].str(), "next");
}

TEST_P(PersistentShell, ADebugTrapSeesNoneOfTheRunnersOwnCommands) {
  exec("set -T 2>/dev/null; trap 'echo seen' DEBUG");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(exec("printf next")["result"].str(), "next");
    EXPECT_EQ(marker_poll_exec(shell, "printf next").out, "next");
  }
  exec("trap - DEBUG; set +T");
}

TEST_P(PersistentShell, OnlySilenceStopsACommand) {
  EXPECT_TRUE(exec("for i in 1 2 3 4 5 6 7; do echo $i; sleep 0.2; done", 1s)["ok"].truthy());
  const Json stopped = exec("echo begun; sh -c 'trap \"\" INT; sleep 60'", 1s);
  EXPECT_TRUE(stopped["error"].str().ends_with("; foreground process stopped, terminal recovered.")) << stopped;
  EXPECT_EQ(stopped["result"].str(), "begun");
  EXPECT_EQ(exec("echo back")["result"].str(), "back");
}

TEST_P(PersistentShell, AProgramThatSurvivesAnAbortNeverGetsTheNextCommand) {
  exec("export KEPT=yes");
  for (const bool checks_health : {false, true}) {
    const Event abort;
    const Event watcher = on_output(checks_health ? "ready1" : "ready0", [abort] { abort.set(); });
    const std::string survivor =
        fmt::format("sh -c 'trap \"\" INT; printf ready%d {:d}; exec cat >>stolen'", checks_health);
    const Json aborted = exec(survivor, 20s, abort);
    EXPECT_EQ(aborted["error"].str(), cancelled_by_user);
    EXPECT_EQ(aborted["result"].str(), fmt::format("ready{:d}", checks_health)) << aborted;
    watcher.wait();
    if (checks_health) ensure_term0_alive();
    const Json kept = exec("echo $KEPT");
    EXPECT_EQ(kept["result"].str(), "yes") << kept;
  }
  EXPECT_EQ(read_text("stolen").value_or(""), "");
}

/// Whether the terminal's foreground waits in `sleep`, the moment at which a user would cancel.
bool sleeping_in_foreground(InteractiveSession& shell) {
  const pid_t group = tcgetpgrp(shell.master_fd());
  return group != shell.pid() && std::ranges::any_of(group_members(group), [](pid_t pid) {
           return trim(read_text(fmt::format("/proc/{}/comm", pid)).value_or("")) == "sleep";
         });
}

TEST_P(PersistentShell, ACancelledCommandGivesItsOwnWordsAndTheReasonButNoPrompt) {
  // A prompt of two lines, drawn after every command from here on.
  exec("PS1=$'top line\\nbottom$ '");
  struct Case {
    std::string command;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {"printf '%s-out\\n' first; sleep 30; echo after", "first-out", -1},
      {"printf '%s-out' second; sleep 30", "second-out", -1},
      // A program that cleans up on Ctrl+C, after which the line goes on.
      {"sh -c 'trap \"echo caught; exit 3\" INT; printf \"%s-out\\n\" third; sleep 30'; echo after $?",
       "third-out\ncaught\nafter 3", 0},
  };
  for (const auto& [command, output, status] : cases) {
    const Event abort;
    // Cancelled while the command waits, as a user would: not between its steps, which zsh alone would finish.
    const Event watcher = on_output(output.substr(0, output.find('\n')), [this, abort] {
      EXPECT_TRUE(test::eventually([&] { return sleeping_in_foreground(*shell); }));
      abort.set();
    });
    const Json cancelled = exec(command, 120s, abort);
    watcher.wait();
    EXPECT_EQ(cancelled["result"].str(), output) << command;
    EXPECT_EQ(cancelled["returncode"], Json(status)) << command;
    EXPECT_TRUE(cancelled["error"].str().starts_with("Command aborted: cancelled by the user")) << cancelled;
    EXPECT_FALSE(shell->marks.get().dirty) << command;
    EXPECT_EQ(exec("echo back")["result"].str(), "back");
  }
  const Event cancelled_before;
  cancelled_before.set();
  EXPECT_EQ(exec("touch ran", 20s, cancelled_before)["error"].str(), not_run_cancelled);
  EXPECT_FALSE(path_exists("ran"));
}

TEST_P(PersistentShell, ASignalToTheShellItselfEndsTheCommandAtOnce) {
  const Json result = exec("echo before; kill -INT $$; echo after", 120s);
  EXPECT_THAT(result["error"].str(), testing::StartsWith("The shell dropped the rest of the command line")) << result;
  EXPECT_EQ(result["result"].str(), "before");
  // Reading keeps the terminal in line mode, so a command that waits for a line is not taken for one dropped.
  EXPECT_EQ(exec("read -t 2 x; echo read", 120s)["result"].str(), "read");
  EXPECT_EQ(exec("echo back")["result"].str(), "back");
}

TEST_P(PersistentShell, APromptStopsTheAgentAndIsAnsweredByTheUser) {
  Event watcher = on_output("Continue?", [] { advance_clock(11s); });
  const Json asked = exec("sh -c 'printf \"Continue%s [y/N] \" ?; exec head -n 1'", 120s);
  watcher.wait();
  EXPECT_EQ(asked["prompt"].str(), "Continue? [y/N]") << asked;
  EXPECT_TRUE(asked["terminal_recovered"].truthy());

  watcher = on_output("Password:", [] { advance_clock(11s); });
  const auto answer = [](const std::string&) { return R"(a\nb)"; };
  EXPECT_TRUE(marker_poll_exec(shell, "printf 'Password%s ' :; head -n 1 >answer", {.answer = answer}).success());
  watcher.wait();
  EXPECT_EQ(read_text("answer"), "a\\nb\n");
}

TEST_P(PersistentShell, Term0LeavesADeletedDirectoryAndIsRevivedWhereItWas) {
  const Path project = current_dir();
  exec("mkdir -p a/b && cd a/b");
  sync_cwd_from_term0(shell);
  remove_tree(project / "a/b");
  EXPECT_TRUE(contains(tui::console().capture(maintain_term0), "no longer exists"));
  EXPECT_EQ(exec("exit")["error"].str(), "Deployment terminal exited");
  change_dir(project);
  ensure_term0_alive();
  EXPECT_EQ(quick_pwd(term0_session(), 20s), project / "a");
}

INSTANTIATE_TEST_SUITE_P(Shells, PersistentShell, testing::Values("bash", "zsh"), shell_name);

TEST(PosixShell, NeitherASyntaxErrorNorTheShellsStateBreaksTheRunner) {
  env::set("SHELL", "/bin/sh");
  const auto shell = start_persistent_shell(current_dir());
  EXPECT_EQ(exec_in_deployed_shell("echo 'open", *shell, {.idle_budget = 3s})["returncode"], Json(2));
  for (const char* command :
       {"IFS=0; echo set", "echo() { :; }; printf set", "printf() { :; }; IFS=e; command echo set",
        "unset -f __qorvane_run_agent; command echo set"}) {
    EXPECT_EQ(exec_in_deployed_shell(command, *shell, {.idle_budget = 3s})["result"].str(), "set") << command;
    EXPECT_EQ(exec_in_deployed_shell("command echo next", *shell, {.idle_budget = 3s})["result"].str(), "next");
  }
}

/// The shell that nobody types into takes each line whole, in line mode, which holds no more than 4095 bytes a line:
/// commands of every kind still run as written, and a line that the shell dropped is still told at once.
TEST(ShellWithoutEditor, RunsCommandsAsWrittenAndTellsADroppedLine) {
  env::set("SHELL", which("bash").value());
  const auto shell = start_persistent_shell(current_dir(), "the shell exited", false);
  const auto exec = [&](const std::string& command, Seconds budget = 20s) {
    return exec_in_deployed_shell(command, *shell, {.idle_budget = budget});
  };
  expect_commands_run_as_written(exec);
  EXPECT_EQ(exec("printf '%s' 'a\x04\x15\x03'")["result"].str(), "a\x04\x15\x03");
  EXPECT_EQ(exec("read -t 1 line; echo \"[${line-}]\"")["result"].str(), "[]");
  EXPECT_EQ(exec("unset -f __qorvane_run_agent; echo gone")["result"].str(), "gone");
  EXPECT_EQ(exec("echo again")["result"].str(), "again");
  EXPECT_EQ(exec("set -o | grep -c -E '^(emacs|vi) +on'")["result"].str(), "0");
  const Json dropped = exec("echo before; kill -INT $$; echo after");
  EXPECT_THAT(dropped["error"].str(), testing::StartsWith("The shell dropped the rest of the command line")) << dropped;
  EXPECT_EQ(dropped["result"].str(), "before");
  EXPECT_EQ(exec("echo back")["result"].str(), "back");
}

TEST(MarkerRun, AStatusSplitAcrossReadsIsReadWhole) {
  InteractiveSession session({.command = "printf 'BEGIN\\nout\\nEND:1'; sleep 0.2; echo 27"});
  MarkerRun run(session, {.begin = "BEGIN", .end = "END"});
  session.start();
  EXPECT_EQ(run.wait(20s, {}, MarkerRun::Prompts::ignored), MarkerRun::Stop::finished);
  EXPECT_EQ(run.returncode(), 127);
}

TEST(MarkerRun, TheEchoOfTheInterruptSplitAcrossReadsIsNoOutput) {
  // The terminal echoes nothing here; the command writes the echo's two characters apart, as a busy terminal may.
  InteractiveSession session(
      {.command = "stty -echo -onlcr; trap 'printf ^; sleep 0.2; printf \"Ctidied\\nEND:3\\n\"; exit 3' "
                  "INT; printf 'BEGIN\\nout\\n'; sleep 30"});
  MarkerRun run(session, {.begin = "BEGIN", .end = "END"});
  session.start();
  ASSERT_TRUE(test::eventually([&] { return run.output() == "out"; }));
  run.interrupt();
  EXPECT_EQ(run.wait(20s, {}, MarkerRun::Prompts::ignored), MarkerRun::Stop::finished);
  EXPECT_EQ(run.output(), "out\ntidied");
}

}  // namespace
}  // namespace qorvane::terminal
