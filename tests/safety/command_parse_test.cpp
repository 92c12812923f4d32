#include "safety/command_parse.hpp"

namespace qorvane::safety {
namespace {

TEST(CommandParse, FindsTheCommandsThatWillRun) {
  const std::pair<const char*, Strings> cases[] = {
      {R"(\rm a; "rm" b && r''m c | /bin/rm d)", {"rm a", "rm b", "rm c", "rm d"}},
      {"X=rm; ${X} -rf /", {"rm -rf /"}},
      {R"(echo "a; b" '$(c)')", {"echo a; b '$(c)'"}},
      {"ls 2>&1", {"ls 2>", "1"}},
      {"env A=1 nohup rm x", {"env A=1 nohup rm x", "nohup rm x", "rm x"}},
      {"env sh -c 'git reset --hard'", {"env sh -c git reset --hard", "sh -c git reset --hard", "git reset --hard"}},
      {R"(bash -lc "rm x")", {"bash -lc rm x", "rm x"}},
      {"xargs -0 -n 1 -I{} rm {}", {"xargs -0 -n 1 -I{} rm {}", "rm {}"}},
      {"timeout -s KILL 5s nice -n 3 rm x", {"timeout -s KILL 5s nice -n 3 rm x", "nice -n 3 rm x", "rm x"}},
      {"git push \\\n  --force && \\\nr\\\nm x", {"git push --force", "rm x"}},
      {"echo $(a; b)", {"echo $(a; b)", "a", "b"}},
      {"A=\"`rm x`\"", {"rm x"}},
      {"(rm x)", {"(rm x)", "rm x"}},
      {"{ ! rm x; }", {"{ ! rm x", "rm x", "}"}},
      {"echo hi | sh", {"echo hi", "sh", "hi"}},
      {"cat <<'EOF' > f\nrm $(x)\nEOF\nls", {"cat <<EOF > f", "ls"}},
      {"cat <<-EOF\nit's $(whoami)\n\tEOF", {"cat <<-EOF", "whoami"}},
      {"tee <<EOF | bash\nrm x\nEOF", {"tee <<EOF", "bash", "rm x"}},
      {"cat <<< word\nrm x", {"cat <<< word", "rm x"}},
      {" ", {}},
  };
  for (const auto& [line, commands] : cases) EXPECT_EQ(analyze(line).commands(), commands) << line;
}

TEST(CommandParse, WhatCannotBeKnownIsUnresolved) {
  const auto unresolved = [](const std::string& line) {
    return analyze(line).risks.contains(Risk::unresolved_command);
  };
  for (const char* line : {"$(echo rm) x", "$CMD x", "( $CMD x )", "Y=rm; X=$Y; $X f", "X=ls; X=$(echo rm); $X f",
                           "eval eval eval eval eval rm x"}) {
    EXPECT_TRUE(unresolved(line)) << line;
  }
  for (const char* line :
       {"eval eval eval eval ls", "echo $(($i + ($j * 2)))", "all=($a)", "echo \"$(bash --version)\"",
        "ls | xargs grep 'a|$b'", "git commit -m \"$(cat <<'EOF'\nFix (again)\n$HOME\nEOF\n)\""}) {
    EXPECT_FALSE(unresolved(line)) << line;
  }
  EXPECT_TRUE(unresolved("A=" + repeat("a", 5000) + "; echo" + repeat(" $A", 1000)));
}

}  // namespace
}  // namespace qorvane::safety
