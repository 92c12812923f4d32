/*
 * Fires hooks by kind through `trigger` and checks the verdict: whether the action is allowed and
 * which outputs were collected. Hooks come from two files, a JSON list of programs and a Python
 * file of functions. Both must be trusted after each change, so tests write them through
 * `install`. The same hook is often registered for pre_tool and post_tool, to show that it can
 * veto the first but not the second.
 */
#include "base/env.hpp"
#include "extensions/hooks/files.hpp"
#include "extensions/hooks/trigger.hpp"
#include "safety/private_files.hpp"
#include "support/sandbox.hpp"

namespace qorvane::extensions::hooks {
namespace {

using ::testing::ElementsAre;

// Trust is given after writing because it applies to the content of that moment; in the opposite
// order the hook would not run.
void install(const HookFile& file, const std::string& content) {
  test::put_file(file.path, content);
  safety::trust::trust_extension(file.status());
}

Verdict run(std::string_view kind) { return trigger(kind, Json::object({{"command", "ls é"}})); }

// The first reload finds no list, writes the examples and counts 0 hooks; the second reads 3 from
// the new file. The permissions must be exactly read and write for the owner.
TEST(Hooks, AMissingListIsWrittenWithInertExamples) {
  EXPECT_EQ(reload().shell_hooks, 0);
  EXPECT_EQ(reload().shell_hooks, 3);
  EXPECT_EQ(fs::status(list_file().path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Exit status is not the sole ground for a veto: with `block_on_failure`, the word BLOCK in the
// output blocks even though `echo` succeeds, while lowercase "block" does not. An argv takes
// precedence over "command", and a malformed one blocks instead of falling back to it. In the
// timeout case a child in its own session lives on after the shell, and the text "early" is not
// among the outputs.
TEST(Hooks, AProgramVetoesOnlyWhenItMay) {
  const struct {
    const char* entry;
    bool allowed;
    Strings outputs;
  } cases[] = {
      {R"("command": "echo 'a  BLOCK'")", true, {"a  BLOCK"}},
      {R"("command": "echo BLOCK", "block_on_failure": true)", false, {"BLOCK", "Blocked by hook"}},
      {R"("command": "echo '$HOME' block", "block_on_failure": true)", true, {"$HOME block"}},
      {R"("exec": {"argv": ["false"]}, "command": "true", "block_on_failure": true)", false, {"Blocked by hook"}},
      {R"("argv": ["echo", 1], "command": "true", "block_on_failure": true)", false, {"Blocked by hook"}},
      {R"("argv": ["no-such-program"], "block_on_failure": true)", false, {"Blocked by hook"}},
      {R"("command": "false", "block_on_failure": true, "enabled": 0)", true, {}},
      {R"("command": "false", "block_on_failure": true, "condition": "'rm' in command")", true, {}},
      {R"("command": "false", "block_on_failure": true, "condition": true)", true, {}},
      {R"("command": "sh -c 'echo early; setsid sleep 5 & sleep 5'", "timeout": 0.2, "block_on_failure": true)",
       false,
       {"Blocked by hook"}},
  };
  for (const auto& each : cases) {
    // The leading 7 is not a hook entry and must be skipped without spoiling the list. `{0}`
    // places the same entry under both kinds, and doubled braces are literal ones for fmt.
    install(list_file(), fmt::format(R"([7, {{"type": "pre_tool", {0}}}, {{"type": "post_tool", {0}}}])", each.entry));
    const Verdict verdict = run("pre_tool");
    EXPECT_EQ(verdict.allowed, each.allowed) << each.entry;
    EXPECT_EQ(verdict.outputs, each.outputs) << each.entry;
    EXPECT_TRUE(run("post_tool").allowed) << each.entry;
  }
}

TEST(Hooks, AProgramGetsTheContextAndAlmostNoEnvironment) {
  env::set("SOME_TOKEN", "secret");
  install(list_file(), R"({"hooks": [{"type": "on_error", "argv": ["cat"]}, {"type": "on_error", "argv": ["env"]}]})");
  const Strings outputs = run("on_error").outputs;
  ASSERT_EQ(outputs.size(), 2);
  // `cat` returns its standard input, so this output is the context the program was handed: the
  // caller's "command" plus the added "timestamp" and "cwd".
  EXPECT_THAT(Json::parse(outputs[0]).keys(), ElementsAre("command", "timestamp", "cwd"));
  // Each line `env` prints must start with one of the listed names, so SOME_TOKEN set above would
  // fail the check if it were passed on.
  EXPECT_THAT(split_lines(outputs[1]),
              ::testing::Each(::testing::ContainsRegex("^(PATH|HOME|LANG|LC_ALL|TMPDIR|QORVANE_HOOK_TYPE)=")));
  EXPECT_THAT(split_lines(outputs[1]), ::testing::Contains("QORVANE_HOOK_TYPE=on_error"));
}

// A veto needs the value False itself: 0 is falsy in Python too, yet allows the call. SystemExit
// does not derive from Exception, so a handler catching just Exception would let it through.
TEST(Hooks, AFunctionVetoesByFalseOrByRaising) {
  for (const auto& [body, allowed] : std::vector<std::pair<std::string, bool>>{
           {"return False", false}, {"raise SystemExit", false}, {"return 0", true}, {"return ctx['command']", true}}) {
    install(function_file(), fmt::format("def pre_tool(ctx): {}\npost_tool = pre_tool\n", body));
    EXPECT_EQ(run("pre_tool").allowed, allowed) << body;
    EXPECT_TRUE(run("post_tool").allowed) << body;
  }
}

TEST(Hooks, NothingRunsOnceAFileHasChangedOrFilesArePrivate) {
  const auto install_vetoes = [] {
    install(function_file(), "def pre_tool(ctx): return False\n");
    install(list_file(), R"([{"type": "pre_command", "command": "false", "block_on_failure": true}])");
    // Both hooks must be seen to veto first; otherwise the later "allowed" results would prove
    // nothing.
    EXPECT_FALSE(run("pre_tool").allowed || run("pre_command").allowed);
  };
  install_vetoes();
  for (const HookFile& file : {function_file(), list_file()}) append_bytes(file.path, "\n");
  EXPECT_TRUE(run("pre_tool").allowed && run("pre_command").allowed);

  // Writing and trusting the files again makes the hooks active, so that the private file is the
  // one cause of their silence below.
  install_vetoes();
  safety::private_files::handle_command({"set", test::put_file("diary.txt", ""), "hidden"});
  EXPECT_TRUE(run("pre_tool").allowed && run("pre_command").allowed);
}

}  // namespace
}  // namespace qorvane::extensions::hooks
