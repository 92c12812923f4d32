#include "terminal/tools.hpp"

#include <gtest/gtest.h>

#include "base/thread.hpp"
#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"
#include "support/sandbox.hpp"
#include "terminal/marker_exec.hpp"
#include "terminal/process_table.hpp"
#include "terminal/seams.hpp"
#include "terminal/term0.hpp"

namespace qorvane::terminal {
namespace {

struct Tools : testing::Test {
  void SetUp() override {
    env::set("SHELL", "/bin/bash");
    env::unset("TMUX");
    register_terminal_tools();
    ensure_term0_alive();
  }
  Json call(const std::string& tool, runtime::ToolFields args = {}) {
    return runtime::get_registry().invoke(tool, Json::object(args), ctx);
  }
  Json shell(const std::string& command) { return call("shell.exec", {{"command", command}}); }

  runtime::ToolCtx ctx;
};

TEST_F(Tools, ASubprocessGetsOnlyItsOwnInputAndLeavesNothingBehind) {
  ctx.depth = 1;  // below the top level, and no agent to own a shell
  EXPECT_EQ(call("shell.exec", {{"command", "cat; echo err >&2"}, {"stdin", "given\n"}})["result"].str(), "given\nerr");
  EXPECT_EQ(shell("shell.exec readlink /proc/self/fd/0")["result"].str(), "/dev/null");
  const auto left = static_cast<pid_t>(shell("sleep 1000 >/dev/null 2>&1 & echo $!")["result"].to_int().value());
  EXPECT_TRUE(test::eventually([&] { return !process_stat(left); }));
  // A job that keeps the output pipe open does not hold the call once the command has ended.
  const Json started = shell("sleep 1000 & echo $!");
  EXPECT_TRUE(started["ok"].truthy()) << started;
  EXPECT_TRUE(test::eventually([&] { return !process_stat(static_cast<pid_t>(started["result"].to_int().value())); }));
  EXPECT_EQ(shell("kill -INT $$")["error"].str(), "Command was ended by signal SIGINT");

  const Json silent = call("shell.exec", {{"command", "echo so far; sleep 60"}, {"timeout", 0}});
  EXPECT_EQ(silent["error"].str(), "Command produced no output for 1s and was stopped: echo so far; sleep 60.");
  EXPECT_EQ(silent["result"].str(), "so far");
  EXPECT_TRUE(
      call("shell.exec", {{"command", "ls"}, {"cwd", "missing"}})["error"].str().starts_with("FileNotFoundError: "));
  ctx.interrupt_event.set();
  EXPECT_EQ(shell("sleep 60")["error"].str(), cancelled_by_user);
}

TEST_F(Tools, AnEmptySearchSucceedsAndChangedFilesAreNoted) {
  seams().files_changed_by = [](const std::string&) { return Strings(9, current_dir() / "f"); };
  const Json result = shell("grep missing /dev/null");
  EXPECT_TRUE(result["ok"].truthy());
  EXPECT_EQ(result["outcome"].str(), "no_match");
  EXPECT_TRUE(contains(result["note"].str(), "command: f, f, f, f, f, f, f, f (+1 more). Any"));
  EXPECT_FALSE(shell("grep missing no-such-file")["ok"].truthy());
}

TEST_F(Tools, NothingRunsWhenTheDirectoryCannotBeEntered) {
  ctx.stationed_terminal = runtime::get_terminal("term0");
  EXPECT_FALSE(call("shell.exec", {{"command", "true; touch stray"}, {"cwd", "missing"}})["ok"].truthy());
  EXPECT_FALSE(path_exists("stray"));
  EXPECT_EQ(call("shell.exec", {{"command", "set -e; pwd; false; pwd # x"}, {"cwd", "/"}})["result"].str(), "/");
  // The shell's own cd takes it there: a function of that name adds nothing.
  shell("cd() { builtin cd \"$@\" && echo moved; }");
  EXPECT_EQ(call("shell.exec", {{"command", "pwd"}, {"cwd", "/usr"}})["result"].str(), "/usr");
  shell("unset -f cd");
  EXPECT_TRUE(term0_session());
}

TEST_F(Tools, AShellThatStaysStuckIsReplacedInItsDirectory) {
  ctx.stationed_terminal = runtime::get_terminal("term0");
  shell("cd /usr");
  const Json stuck = call("shell.exec", {{"command", "trap '' INT; while :; do read; done"}, {"timeout", 1}});
  EXPECT_TRUE(stuck["error"].str().ends_with("; deployment shell restarted")) << stuck;
  EXPECT_FALSE(stuck.has("_shell_stuck"));
  EXPECT_EQ(shell("pwd")["result"].str(), "/usr");
}

TEST_F(Tools, ASubAgentKeepsOnePrivateShell) {
  ctx.agent_id = runtime::register_agent({})->id;
  ctx.depth = 1;
  make_dirs("sub");
  EXPECT_EQ(call("shell.exec", {{"command", "A=kept"}, {"cwd", "sub"}})["via"].str(), "temporary_terminal");
  EXPECT_EQ(shell("echo $A ${PWD##*/}")["result"].str(), "kept sub");
  EXPECT_EQ(shell("sh -c 'kill -INT $$'")["error"].str(), "Command was interrupted (SIGINT)");
  EXPECT_FALSE(call("session.start", {{"command", "cat"}})["ok"].truthy());
  call("session.close");
  call("session.start", {{"command", "cat"}});
  EXPECT_TRUE(shell("true")["error"].str().starts_with("A private interactive session is already active"));
}

TEST_F(Tools, TheTopLevelKeepsAShellOfItsOwnUnlessItHoldsAProgramThere) {
  make_dirs("sub");
  EXPECT_EQ(shell("cd sub; read line; echo ${line:-nothing read}")["result"].str(), "nothing read");
  EXPECT_EQ(shell("echo ${PWD##*/}")["via"].str(), "temporary_terminal");
  call("session.close");
  call("session.start", {{"command", "cat"}});
  const Json beside = shell("echo beside");
  EXPECT_EQ(beside["via"].str(), "subprocess");
  EXPECT_EQ(beside["result"].str(), "beside");
}

/// Whether a process runs that command line.
bool runs(std::string_view command_line) {
  return std::ranges::any_of(list_dir("/proc"), [&](const Path& entry) {
    return try_read_bytes(entry / "cmdline").value_or("") == command_line;
  });
}

TEST_F(Tools, ACancelledCommandInThePrivateShellGivesItsOwnWordsBesideAnEarlierJob) {
  // Without job control the job stays in the shell's group, where the command runs too.
  EXPECT_TRUE(shell("sleep 1000 >/dev/null 2>&1 &")["ok"].truthy());
  const Event watcher = run_in_background("canceller", [this] {
    EXPECT_TRUE(test::eventually([] {
      return runs(
          std::string("sleep\0"
                      "31\0",
                      9));
    }));
    ctx.interrupt_event.set();
  });
  const Json cancelled = shell("printf '%s-out\\n' first; sleep 31; echo after");
  watcher.wait();
  EXPECT_EQ(cancelled["error"].str(), cancelled_by_user);
  EXPECT_EQ(cancelled["result"].str(), "first-out") << cancelled;
  ctx.interrupt_event.clear();
  EXPECT_EQ(shell("echo back")["result"].str(), "back");
  const Json dropped = shell("echo before; kill -INT $$; echo after");
  EXPECT_TRUE(dropped["error"].str().starts_with("The shell dropped the rest of the command line")) << dropped;
  EXPECT_EQ(dropped["result"].str(), "before");
}

TEST_F(Tools, ABackgroundJobIsCollectedWithItsTailAndStatus) {
  call("terminal.exec", {{"name", "job"}, {"command", "seq 1 200000; exit 3"}});
  const Json tail = call("terminal.wait", {{"name", "job"}, {"max_chars", 16}});
  EXPECT_EQ(tail["new_output"].str(), "199999\n200000");
  EXPECT_EQ(tail["returncode"], Json(3));
  const Json head = call("terminal.read", {{"name", "job"}, {"cursor", tail["resume_cursor"]}, {"max_chars", 16}});
  EXPECT_EQ(head["resume_cursor"].as_int(), tail["resume_cursor"].as_int() + 16);
  EXPECT_EQ(head["dropped_chars"], tail["dropped_chars"]);
  EXPECT_TRUE(call("terminal.list")["result"].str().ends_with(
      "  job (seq 1 200000; exit 3) [completed, exit 3] [parent: term0]"));

  EXPECT_TRUE(
      call("terminal.scroll", {{"name", "job"}, {"action", "up"}, {"lines", 5}})["result"].str().ends_with("\n199995"));
  EXPECT_TRUE(call("terminal.scroll", {{"name", "job"}, {"action", "down"}})["is_live"].truthy());
  EXPECT_FALSE(call("terminal.terminate", {{"name", "term0"}})["ok"].truthy());
  EXPECT_TRUE(call("terminal.terminate", {{"name", "job"}})["ok"].truthy());
  EXPECT_EQ(call("terminal.read", {{"name", "job"}})["error"].str(), "terminal 'job' not found");
}

TEST_F(Tools, WithoutAParentNoSubTerminalIsStarted) {
  runtime::unregister_terminal("term0");
  const Json refused = call("terminal.exec", {{"name", "job"}, {"command", "touch stray"}});
  EXPECT_EQ(refused["error"].str(),
            "could not register terminal 'job': its parent terminal 'term0' is not running (a run with -e has none); "
            "use shell.exec instead");
  EXPECT_FALSE(call("terminal.create", {{"name", "idle"}})["ok"].truthy());
  EXPECT_FALSE(path_exists("stray"));
}

TEST_F(Tools, EachAgentsCursorSurvivesTheOutputCap) {
  call("terminal.exec", {{"name", "job"}, {"command", "seq 200000; cat"}});
  ASSERT_TRUE(test::eventually(
      [&] { return call("terminal.read", {{"name", "job"}})["new_output"].str().ends_with("200000"); }));
  EXPECT_FALSE(call("terminal.exec", {{"name", "job"}, {"command", "true"}})["ok"].truthy());
  ctx.agent_id = "other";
  const std::string line = repeat("x", 3000);
  EXPECT_EQ(call("terminal.send", {{"name", "job"}, {"input", line + "\\n" + line}})["result"].str(),
            line + "\n" + line);
  EXPECT_EQ(call("terminal.wait", {{"name", "job"}, {"timeout", 0.1}})["status"].str(), "timed_out");
  ctx.agent_id = "";
  EXPECT_EQ(call("terminal.read", {{"name", "job"}})["result"].str(), line + "\n" + line);
}

TEST_F(Tools, APrivateSessionTakesKeysAndStaysReadableAfterItsEnd) {
  call("session.start",
       {{"command", "read n; echo $((n+1)); until [ -e go ]; do sleep 0.05; done; printf bye; exit 2"}});
  EXPECT_EQ(call("session.keys", {{"keys", "41"}, {"mode", "line"}})["new_output"].str(), "42");
  make_dirs("go");
  EXPECT_EQ(call("session.read", {{"wait", 5}})["result"].str(), "bye");
  ASSERT_TRUE(test::eventually([&] { return call("session.status")["returncode"] == Json(2); }));
  EXPECT_EQ(call("session.read", {{"tail_lines", 5000}})["result"].str(), "42\nbye");
  EXPECT_EQ(call("session.close")["result"].str(), "42\nbye");
  EXPECT_EQ(call("session.read")["error"].str(), "no active interactive session");
  EXPECT_EQ(call("sleep", {{"seconds", 300.5}})["error"].str(), "seconds must be between 0 and 300");
}

}  // namespace
}  // namespace qorvane::terminal
