#include "safety/input_classification.hpp"

#include "base/env.hpp"
#include "safety/interactive_commands.hpp"
#include "support/sandbox.hpp"

namespace qorvane::safety {
namespace {

TEST(InputClassification, ASentenceThatOpensWithACommandIsProse) {
  test::put_file("notes", "");
  for (const char* line : {"ls", "kill -9 1234", "type ls grep", "history | grep ssh", "find the error in main.c",
                           "sort my notes", "ls all of my files", "cd;"}) {
    EXPECT_TRUE(is_system_command(line)) << line;
  }
  for (const char* line :
       {" ", "help me fix this", "kill the process that hogs it.", "type your answer", "explain ls"}) {
    EXPECT_FALSE(is_system_command(line)) << line;
  }
}

TEST(InputClassification, InteractiveProgramsGetTheTerminal) {
  for (const char* line : {"vim notes", "TERM=x sudo vim", "env A=1 timeout 5 vim", "node", "node server.js -e"}) {
    EXPECT_TRUE(needs_tty_passthrough(line)) << line;
  }
  for (const char* line : {"", "ls", "timeout", "timeout 5", "node --eval=1", "irb -w -e 1"}) {
    EXPECT_FALSE(needs_tty_passthrough(line)) << line;
  }
  modify_interactive_commands("vim", false);
  modify_interactive_commands("ls", true);
  EXPECT_FALSE(needs_tty_passthrough("vim"));
  EXPECT_TRUE(needs_tty_passthrough("ls"));
}

TEST(InputClassification, PathLookupsAreFilteredAndBrieflyRemembered) {
  env::set("PATH", "/missing::" + absolute_path("bin").string());
  EXPECT_FALSE(cached_which("tool"));
  for (const char* name : {"tool", "Foo", "x", "_hidden", "a.sh", "systemd-run"}) {
    fs::permissions(test::put_file(Path("bin") / name, ""), fs::perms::owner_all);
  }
  test::put_file("bin/data", "");
  EXPECT_EQ(list_path_commands(), Strings{"tool"});
  EXPECT_FALSE(cached_which("tool"));
  advance_clock(11s);
  EXPECT_TRUE(cached_which("tool"));
}

}  // namespace
}  // namespace qorvane::safety
