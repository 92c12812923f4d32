/*
 * Evaluates Python-like condition strings against one shared JSON context: first those that must
 * hold, then broken ones that must count as false.
 */
#include "extensions/hooks/condition.hpp"

#include "base/text.hpp"

namespace qorvane::extensions::hooks {
namespace {

const Json context = Json::parse(
    R"({"command": "git push é", "depth": 0, "returncode": -7, "ratio": 1.5, "ok": true, "agent": null, "args": {"a": 1}})");

// Some cases separate Python from C++: -7 % 3 is 2 rather than -1, 3 / 2 is 1.5, and `len` counts
// "git push é" as 10 characters although it has 11 bytes. `ok or missing` holds because the
// unknown name is never reached.
TEST(Condition, FollowsPythonsRules) {
  for (const char* holds : {
           "'push' in command and \"rm\" not in command",
           "not depth and ok",
           "-10 < returncode <= -7 != depth",
           "1 + 2 * 3 == 7 and (1 + 2) * 3 == 9 and 8 - 2 - 1 == 5",
           "returncode % 3 == 2 and 3 / 2 == ratio",
           "len(command) == 10 and int('12') + int(ratio) == 13 and float('2') == 2",
           "str(agent) == 'None' and str(depth + 1) == '1' and agent == None",
           "isinstance(ok, int) and isinstance(ratio, float) and not isinstance(depth, str)",
           "'0' != depth and ok == 1 and 'a' < 'b' and 'it\\'s' == \"it's\"",
           "ok or missing",
           "not (depth and missing)",
       }) {
    EXPECT_TRUE(condition_holds(holds, context)) << holds;
  }
}

// A failure must void the whole expression. If it merely became a false operand, the version with
// "not " in front would come out true.
TEST(Condition, AnyFailureIsFalseEvenWhenNegated) {
  for (const std::string& broken :
       Strings{"missing", "args", "command > 1", "1 in command", "1 / 0", "len(depth)", "int('1.5')", "open('x')",
               "command.startswith('git')", "__import__('os')", "depth = 0", "(depth", "'open", "depth depth", "",
               "isinstance(depth, list)", repeat("(", 5000) + "0" + repeat(")", 5000)}) {
    EXPECT_FALSE(condition_holds(broken, context)) << broken;
    EXPECT_FALSE(condition_holds("not " + broken, context)) << broken;
  }
}

}  // namespace
}  // namespace qorvane::extensions::hooks
