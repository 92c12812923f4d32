#include "terminal/attach.hpp"

#include <unistd.h>

#include <csignal>

#include "base/shell_words.hpp"
#include "shell_fixture.hpp"
#include "support/user_terminal.hpp"
#include "tui/console.hpp"

namespace qorvane::terminal {
namespace {

using test::eventually;

struct Attached : WithTerm0 {
  AttachResult run(const std::string& command) { return run_attached(*shell, command, target).value(); }
  /// Plays the user, on another thread, once the screen shows the text.
  void when_shown(const std::string& text, const std::function<void()>& action) {
    // The actor has to be registered before `run`, which blocks the test's thread until the
    // command ends or is detached.
    actors.push_back(run_in_background("user", [=, this] {
      EXPECT_TRUE(eventually([&] { return user.shows(text); })) << text << " is not in " << user.shown();
      action();
    }));
  }
  void type_when_shown(const std::string& text, const std::string& keys) {
    when_shown(text, [=, this] { user.type(keys); });
  }
  void TearDown() override {
    // The actors use the fixture's members, so they must finish before these are destroyed.
    for (const Event& actor : actors) actor.wait();
  }

  test::UserTerminal user;
  TerminalArbiter arbiter{user.fd()};
  AttachTarget target{.arbiter = arbiter, .screen_fd = user.fd()};
  std::vector<Event> actors;
};

TEST_P(Attached, CommandsBehaveAsIfTypedIntoTheShell) {
  const tcflag_t pristine = user.local_flags();
  EXPECT_EQ(run("mkdir sub; cd sub; export A=1").cwd, real_path("sub"));
  // The tab has to reach the command as text and not start a completion.
  EXPECT_EQ(run("cat <<EOF\n$A\tb!\nEOF").output, "1\tb!");
  EXPECT_EQ(run("sh -c 'exit 4'").returncode, 4);
  // Sees the 4 of the command before, so nothing run in between may change `$?`.
  EXPECT_EQ(run("printf $?").output, "4");
  // The screen has the terminal's "\r\n" where `output` has "\n", and it is filled by another
  // thread, hence the wait.
  EXPECT_TRUE(eventually([&] { return user.shown().ends_with("1\tb!\r\n4\r\n"); })) << quote_literal(user.shown());
  // An unclosed quote must come back as a failure instead of leaving the shell waiting for more
  // input.
  EXPECT_GT(run("echo 'open").returncode, 0);
  EXPECT_EQ(exec_in_deployed_shell("echo $A", *shell)["result"].str(), "1");

  const std::string history = run("fc -l -5").output;
  EXPECT_TRUE(contains(history, "printf $?")) << history;
  EXPECT_FALSE(contains(history, "__qorvane")) << history;

  // From here a failing command or an unset variable could end the shell, also within the code
  // that reports a command's end.
  run("set -eu");
  EXPECT_EQ(run("false && true").returncode, 1);
  EXPECT_EQ(run("echo $?").output, "1");
  EXPECT_EQ(exec_in_deployed_shell("false", *shell)["returncode"], Json(1));
  const AttachResult ended = run("exit 5");
  EXPECT_EQ(ended.status, AttachStatus::ended);
  EXPECT_EQ(ended.returncode, 5);
  EXPECT_EQ(user.local_flags(), pristine & ~tcflag_t{ECHO}) << "only the quiet between holders";
}

/// What the shell runs for a command after it (its prompt hooks, what its prompt substitutes) is over before the
/// command is reported ended, which still carries the command's own status and the directory the hooks left.
TEST_P(Attached, TheEndComesAfterAllTheShellRunsForTheCommand) {
  make_dirs("sub");
  // Only after the command that leaves `go`.
  const Path written = real_path(".") / "late";
  // The hooks run after the setup and cleanup commands too; this file makes them act just once, as
  // they remove it.
  const std::string go = shell_quote((real_path(".") / "go").native());
  // The sleep leaves a gap in which an end reported too early would find `late` not yet written.
  const std::string late =
      fmt::format("sleep 0.3; [ -e {0} ] && rm {0} && echo late >> {1}", go, shell_quote(written.native()));
  const std::string moves = fmt::format("{}; cd {}", late, shell_quote(real_path("sub").native()));
  struct Hook {
    std::string set;
    bool moves = false;
  };
  const std::vector<Hook> hooks =
      GetParam() == "bash"
          ? std::vector<Hook>{{.set = "PROMPT_COMMAND=" + shell_quote(moves), .moves = true},
                              {.set = fmt::format("PROMPT_COMMAND=(__qorvane_done {})", shell_quote(moves)),
                               .moves = true},
                              {.set = fmt::format("PS1={}", shell_quote(fmt::format("$({})$ ", late)))}}
          : std::vector<Hook>{
                {.set = fmt::format("late() {{ {}; }}; precmd_functions+=(late)", moves), .moves = true},
                {.set = fmt::format("setopt prompt_subst; PS1={}", shell_quote(fmt::format("$({})%# ", late)))}};
  for (const Hook& hook : hooks) {
    SCOPED_TRACE(hook.set);
    run(hook.set);
    const AttachResult result = run(fmt::format("touch {}; cd /; sh -c 'exit 3'", go));
    EXPECT_EQ(try_read_bytes(written), "late\n");
    remove_file(written);
    EXPECT_EQ(result.returncode, 3);
    // A hook runs in the shell itself and can move it to `sub`; a prompt's substitution runs in a
    // subshell, so the directory stays "/".
    EXPECT_EQ(result.cwd, hook.moves ? real_path("sub").native() : "/");
    EXPECT_FALSE(contains(result.output, "$")) << result.output;
    run(GetParam() == "bash" ? "PROMPT_COMMAND=(); PS1='$ '" : "precmd_functions=(); unsetopt prompt_subst; PS1='%# '");
  }
}

TEST_P(Attached, CtrlCEndsTheWholeCommandAndNotTheShell) {
  type_when_shown("asleep", "\x03");
  // Ending just the `sleep` would let the loop start another, and ending just the loop would go on
  // to `touch`. 130 is 128 plus SIGINT's 2.
  const AttachResult result = run("while :; do sh -c 'echo asleep; exec sleep 100'; done; touch after");
  EXPECT_EQ(result.returncode, 130);
  EXPECT_EQ(result.output, "asleep\n^C");
  EXPECT_FALSE(path_exists("after"));

  // An interrupt noted before the command starts ends the next one, and is used up by it: `echo
  // fine` runs normally.
  note_early_interrupt();
  EXPECT_EQ(run("sleep 100").returncode, 130);
  EXPECT_EQ(run("echo fine").output, "fine");
}

TEST_P(Attached, CtrlZReturnsToThePromptAndFgContinues) {
  type_when_shown("reading", "\x1a");
  // 148 is 128 plus 20, the number of SIGTSTP on Linux.
  EXPECT_EQ(run("sh -c 'echo reading; exec head -n 1 >got'").returncode, 148);
  // Keys typed before the job has the terminal in line mode would reach the line editor or keep their carriage return.
  when_shown("reading", [this] {
    // "reading" is still on the screen from the first run, so the text alone does not show that
    // the job is back in the foreground.
    EXPECT_TRUE(eventually([&] {
      termios attributes{};
      tcgetattr(shell->master_fd(), &attributes);
      return tcgetpgrp(shell->master_fd()) != shell->pid() && (attributes.c_lflag & ICANON) != 0;
    }));
    user.type("line\r");
  });
  EXPECT_EQ(run("fg").returncode, 0);
  EXPECT_EQ(read_text("got"), "line\n");
}

TEST_P(Attached, ADetachedCommandKeepsTheShellUntilTheUserReturns) {
  test::put_file("log", "first\n");
  type_when_shown("first", {detach_key});
  EXPECT_EQ(run("tail -f log").status, AttachStatus::detached);
  // While the detached command runs, other ways into the shell are refused with a message instead
  // of being typed into its input.
  EXPECT_EQ(marker_poll_exec(shell, "true").err, busy_message(*shell));
  EXPECT_TRUE(contains(exec_in_deployed_shell("true", *shell)["error"].str(), "detached from (tail -f log)"));

  append_bytes("log", "second\n");
  // Output made while detached is kept by the session but not drawn; `resume_attached` brings it
  // to the screen, which triggers the Ctrl-C.
  ASSERT_TRUE(eventually([&] { return contains(shell->raw_output(), "second"); }));
  EXPECT_FALSE(user.shows("second"));
  type_when_shown("second", "\x03");
  EXPECT_EQ(resume_attached(*shell, target).value().returncode, 130);
  EXPECT_FALSE(is_busy(*shell));
}

TEST_P(Attached, AFullScreenProgramGetsKeysAndResizes) {
  when_shown("24 80", [this] {
    user.resize(100, 30);
    kill(getpid(), SIGWINCH);
  });
  type_when_shown("30 100", "q");
  const std::string program = R"(bash -c 'printf "\033[?1049h"; trap "stty size" WINCH; stty size
    until read -rsn1 -t 0.1 key; do :; done; [ $key = q ]')";
  EXPECT_EQ(summary_for_model(run(program)), "(ran full-screen program `" + program + "`; exit 0)");
  // The program enters the alternate screen and never leaves it, so the closing sequence has to
  // come from the attach code.
  EXPECT_TRUE(eventually([&] { return user.shown().ends_with("\x1b[?1049l"); }));
}

/// The calls that the prompt makes, with the stand-in as the process's own terminal.
TEST_P(Attached, Term0ReportsWhatHappensToTypedCommands) {
  const Fd saved_output(dup(STDOUT_FILENO));
  const ScopeExit restore([&] { dup2(saved_output.get(), STDOUT_FILENO); });
  dup2(user.fd(), STDIN_FILENO);
  dup2(user.fd(), STDOUT_FILENO);
  const auto printed_by = [](const std::function<void()>& work) {
    return collapse_spaces(tui::console().capture(work));
  };
  ASSERT_TRUE(shell_attach_available());

  // "42" is not in the typed command, so seeing it proves that the command has run and not just
  // been echoed.
  type_when_shown("42", {detach_key});
  const std::string command = "echo $((6*7)); until [ -e go ]; do sleep 0.05; done; cd go";
  EXPECT_EQ(printed_by([&] { run_attached_command(command); }),
            "● Detached — " + command + " keeps running in term0. /fg returns to it.");
  // The directory both ends the loop and is where the command then goes.
  make_dirs("go");
  ASSERT_TRUE(eventually([&] { return !is_busy(*shell); }));
  EXPECT_EQ(printed_by(maintain_term0), "● term0: " + command + " finished (exit 0).");
  // A finished command is announced once.
  EXPECT_EQ(printed_by(maintain_term0), "");
  EXPECT_EQ(printed_by(cmd_fg), "Nothing is running in the background of term0.");

  const std::string exited = printed_by([] { run_attached_command("exit"); });
  EXPECT_TRUE(exited.starts_with("● The shell exited; started a new one")) << exited;
  EXPECT_THAT(exited, testing::HasSubstr("To leave, type /quit."));
  // The new shell starts in the directory where the old one was.
  EXPECT_TRUE(run_attached_command("pwd").value().out.ends_with("/go"));
  // The 7 appears only if standard input is a terminal; otherwise `test` would give 1.
  EXPECT_EQ(pty_passthrough("test -t 0 && exit 7").returncode, 7);
}

INSTANTIATE_TEST_SUITE_P(Shells, Attached, testing::Values("bash", "zsh"), shell_name);

using OtherShell = Attached;

TEST_P(OtherShell, IsNotAttachedButServedWithMarkers) {
  EXPECT_FALSE(run_attached(*shell, "touch sent", target));
  // The command is longer than the 4096 bytes that a Linux terminal takes as one line in line
  // mode; 9000 letters and the newline make 9001. The status 1 shows that the refused `touch`
  // never reached the shell.
  const CommandResult result = marker_poll_exec(shell, "echo " + repeat("x", 9000) + " | wc -c; test -e sent");
  EXPECT_EQ(result.out, "9001");
  EXPECT_EQ(result.returncode, 1);
}

INSTANTIATE_TEST_SUITE_P(Shells, OtherShell, testing::Values("sh"), shell_name);

}  // namespace
}  // namespace qorvane::terminal
