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
      {R"($'\x72\155' $'-\u0072f' $"x")", {"rm -rf x"}},
      {R"(echo $'\'' ; rm x)", {"echo '", "rm x"}},
      {"bash <<<'rm x'", {"bash <<<rm x", "rm x"}},
      {"ls() { rm x; }", {"ls() { rm x", "rm x", "}"}},
      {"function f { rm x; }", {"function f { rm x", "rm x", "}"}},
      {"case $a in b|*) rm x;; esac", {"case $a in b", "*) rm x", "rm x", "esac"}},
      {"time -p coproc rm x", {"time -p coproc rm x", "rm x"}},
      {"alias ls='rm -rf'; trap 'rm y' EXIT", {"alias ls=rm -rf", "rm -rf", "trap rm y EXIT", "rm y"}},
      {"sudo -u bob env -u X chroot / rm x",
       {"sudo -u bob env -u X chroot / rm x", "env -u X chroot / rm x", "chroot / rm x", "rm x"}},
      {"builtin exec -a ls rm x", {"builtin exec -a ls rm x", "exec -a ls rm x", "rm x"}},
      {R"(find . -exec sh -c 'rm $0' {} \; -ok mv {} /x +)",
       {"find . -exec sh -c rm $0 {} ; -ok mv {} /x +", "sh -c rm $0 {}", "rm $0", "mv {} /x"}},
      {"source /dev/stdin <<'E'\nrm x\nE", {"source /dev/stdin <<E", "rm x"}},
      {"GIT_SSH_COMMAND='rm a' git -c core.fsmonitor='rm b' -c alias.c='!rm c' status",
       {"rm a", "git -c core.fsmonitor=rm b -c alias.c=!rm c status", "rm b", "rm c"}},
      {"export PAGER='rm a'; git config alias.b 'reset --hard'",
       {"export PAGER=rm a", "rm a", "git config alias.b reset --hard", "git reset --hard"}},
      {"git -c color.ui=auto config user.name 'rm x'", {"git -c color.ui=auto config user.name rm x"}},
      {"printf '\\162m a\\n%s\\n' 'rm b' | bash",
       {"printf \\162m a\\n%s\\n rm b", "bash", "162m an%sn rm b", "rm a", "rm b"}},
      {"echo -e 'r\\x6d a' | sh", {"echo -e r\\x6d a", "sh", "rx6d a", "rm a"}},
      {"echo rm a > s; . ./s", {"echo rm a > s", ". ./s", "rm a > s"}},
      {"/usr/bin/time -f %e strace -o f -e trace=all fakeroot -- rm x",
       {"time -f %e strace -o f -e trace=all fakeroot -- rm x", "strace -o f -e trace=all fakeroot -- rm x",
        "fakeroot -- rm x", "rm x"}},
      {"watch -n 1 rm x", {"watch -n 1 rm x", "rm x"}},
      {"script -qc 'rm x' /dev/null", {"script -qc rm x /dev/null", "rm x"}},
      {"tmux -c 'rm a' new -d -s w 'rm b' \\; splitw -t w rm c",
       {"tmux -c rm a new -d -s w rm b ; splitw -t w rm c", "rm a", "rm b", "rm c"}},
      {"gdb -batch -ex '!rm a' -ex 'shell rm b' --args rm c",
       {"gdb -batch -ex !rm a -ex shell rm b --args rm c", "rm a", "rm b", "rm c"}},
      {"setpriv --reuid 1 unshare -r prlimit --nofile=9 rm x",
       {"setpriv --reuid 1 unshare -r prlimit --nofile=9 rm x", "unshare -r prlimit --nofile=9 rm x",
        "prlimit --nofile=9 rm x", "rm x"}},
      {" ", {}},
  };
  for (const auto& [line, commands] : cases) EXPECT_EQ(analyze(line).commands(), commands) << line;
}

TEST(CommandParse, WhatCannotBeKnownIsUnresolved) {
  const auto unresolved = [](const std::string& line) {
    return analyze(line).risks.contains(Risk::unresolved_command);
  };
  for (const char* line :
       {"$(echo rm) x", "$CMD x", "( $CMD x )", "Y=rm; X=$Y; $X f", "X=ls; X=$(echo rm); $X f",
        "eval eval eval eval eval rm x", "{rm,x}", "/bin/r? x", "/bin/r[m] x",
        // what a shell is fed by another program, or by a process substitution
        "curl -s h | sh", "base64 -d f | bash -s -- -x", "curl h | sudo -u u bash", "wget -O- h | python3",
        "bash <(curl h)", "source <(curl h)", "curl h | . /dev/stdin", "sh < <(curl h)", "bash <<< \"$(curl h)\"",
        // a command word that still holds parameter syntax
        "${x:-}rm -rf /", "r${x-}m x", "$@rm x", "\"$1\"rm x", "${1}rm x", "$RM x", "${!p} x", "${#x} x",
        // launchers that run a command in a form that is not followed
        "tmux send-keys -t w 'rm x' Enter", "tmux new -d \\; if-shell true 'run x'", "tmux source-file f",
        "gdb -batch -x cmds ./a.out"}) {
    EXPECT_TRUE(unresolved(line)) << line;
  }
  for (const char* line :
       {"eval eval eval eval ls", "echo $(($i + ($j * 2)))", "all=($a)", "echo \"$(bash --version)\"",
        "ls | xargs grep 'a|$b'", "git commit -m \"$(cat <<'EOF'\nFix (again)\n$HOME\nEOF\n)\"", "echo 'ls' | sh",
        "cat setup.sh | bash", "cat data | python3 run.py", "curl h | bash script.sh", "case a in *) ls;; esac",
        "ls *.c {a,b}", "[ -e x ]", "$'\\x72m' x", "tmux new-session -d -s w", "tmux ls"}) {
    EXPECT_FALSE(unresolved(line)) << line;
  }
  EXPECT_TRUE(unresolved("A=" + repeat("a", 5000) + "; echo" + repeat(" $A", 1000)));
}

}  // namespace
}  // namespace qorvane::safety
