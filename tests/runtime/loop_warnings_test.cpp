/*
 * Checks which warnings a history of tool calls raises. A helper turns a list of commands into
 * history rows, runs the detector and joins the warning keys, so an empty string means no warning.
 * The cases pair stuck patterns with similar but legitimate ones, such as waiting or paging
 * through a file.
 */
#include "runtime/loop_warnings.hpp"

#include <gtest/gtest.h>

namespace qorvane::runtime {
namespace {

/// The keys of the warnings after those calls of one tool, which follow one unrelated call.
std::string warnings_after(const char* tool, const Strings& commands, int returncode = 0, const char* output = "text") {
  Json rows = Json::array({Json::object({{"tool", "fs.ls"}, {"command", "."}})});
  for (const std::string& command : commands) {
    rows.push_back(
        Json::object({{"tool", tool}, {"command", command}, {"returncode", returncode}, {"output", output}}));
  }
  Strings keys;
  for (const LoopWarning& warning : detect_loop_warnings_typed(rows)) keys.emplace_back(warning.key);
  return join(keys, " ");
}

TEST(LoopWarnings, NameTheWayInWhichAnAgentIsStuck) {
  // Trailing blanks do not make a command different.
  EXPECT_EQ(warnings_after("shell.exec", {"make", "make ", "make"}), "same_command_repeat");
  EXPECT_EQ(warnings_after("terminal.wait", Strings(5, "t up to 60s")), "");
  EXPECT_EQ(warnings_after("shell.exec", {"a", "b", "c"}, 1), "consecutive_failures");
  EXPECT_EQ(warnings_after("shell.exec", {"a", "b", "a", "b", "a"}), "tool_stagnation");
  EXPECT_EQ(warnings_after("shell.exec", {"grep -n 'a' x/f", "grep -n 'b' f", "grep -n \"c\" f", "grep -n 'd' y/f"}),
            "near_repeat_command");
  EXPECT_EQ(warnings_after("task.update", {"n 1", "n 2", "n 3", "n 4"}), "");
  EXPECT_EQ(warnings_after("fs.read", {"f@1+199", "f@200+199", "f@400+199", "f@600+199"}), "");
}

TEST(LoopWarnings, OnlyAReadThatBringsNoNewLineIsAmnesia) {
  EXPECT_EQ(warnings_after("fs.read", {"f@316+20", "f@306+15"}), "");
  EXPECT_EQ(warnings_after("fs.read", {"f@316+20", "f@320+11"}), "context_amnesia");
  EXPECT_EQ(warnings_after("fs.read", {"f@316+20", "f@320+11"}, 0, "(output cleared by microcompact)"), "");
  // The "@" within the path is no range mark; only the one before the number is.
  EXPECT_EQ(warnings_after("fs.read", {"node_modules/@types/a", "node_modules/@types/a@5"}), "context_amnesia");
  EXPECT_EQ(warnings_after("fs.read", {"node_modules/@types/a", "node_modules/@types/b@5"}), "");
}

}  // namespace
}  // namespace qorvane::runtime
