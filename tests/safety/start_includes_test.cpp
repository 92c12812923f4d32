#include "safety/start_includes.hpp"

namespace qorvane::safety {
namespace {

struct Named {
  IncludeSyntax syntax;
  std::string_view file;  ///< under the home
  std::string_view text;
  std::vector<IncludedPlace> places;  ///< under the home
};

TEST(StartIncludes, EachProgramsIncludeNamesWhatItReads) {
  const Path home = "/home/person";
  const auto file = [&](std::string_view name) { return IncludedPlace{.path = home / name}; };
  const auto folder = [&](std::string_view name) { return IncludedPlace{.path = home / name, .folder = true}; };
  const Named cases[] = {
      {IncludeSyntax::shell, ".bashrc", "[ -f ~/.bash_local ] && . ~/.bash_local\n", {file(".bash_local")}},
      {IncludeSyntax::shell, ".bashrc", "source \"$HOME/a\"; source ${HOME}/b # . ~/c\n", {file("a"), file("b")}},
      {IncludeSyntax::shell,
       ".bashrc",
       "for f in ~/.bashrc.d/*.sh; do\n  source \"$f\"\ndone\n",
       {folder(".bashrc.d")}},
      {IncludeSyntax::shell, ".profile", "if [ -n \"$BASH\" ]; then . \"$HOME/.bashrc\"; fi\n", {file(".bashrc")}},
      {IncludeSyntax::shell, ".bashrc", "echo . ~/x; . local.sh\n", {file("local.sh")}},  // beside the file
      {IncludeSyntax::shell, ".bashrc", ". $XDG_CONFIG_HOME/x; . /etc/bash.local; . ~/../other/x\n", {}},
      {IncludeSyntax::shell, ".bashrc", ". ~/a*/b\n", {}},  // a glob before the last part
      {IncludeSyntax::git,
       ".gitconfig",
       "[include]\n\tpath = ~/.gitconfig.local\n[core]\n\tpath = ~/no\n",
       {file(".gitconfig.local")}},
      {IncludeSyntax::git,
       ".config/git/config",
       "[includeIf \"gitdir:~/work/\"]\n  path = \"work.inc\"\n",
       {file(".config/git/work.inc")}},
      {IncludeSyntax::ssh,
       ".ssh/config",
       "Include config.d/* ~/.ssh/extra\nHost a\n  include=other\n",
       {folder(".ssh/config.d"), file(".ssh/extra"), file(".ssh/other")}},
      {IncludeSyntax::tmux, ".tmux.conf", "source-file -q ~/.tmux.local\nsource rel.conf\n", {file(".tmux.local")}},
      {IncludeSyntax::vim,
       ".vimrc",
       "source ~/.vimrc.local\nso $VIMRUNTIME/x.vim\nsource ~/v/*.vim\n",
       {file(".vimrc.local")}},
  };
  for (const Named& each : cases)
    EXPECT_EQ(included_places(each.syntax, each.text, home / each.file, home), each.places) << each.text;
}

TEST(StartIncludes, TheSyntaxFollowsTheProgramThatReadsTheFile) {
  const Path home = "/home/person";
  EXPECT_EQ(include_syntax_of(home / ".bashrc", home), IncludeSyntax::shell);
  EXPECT_EQ(include_syntax_of(home / ".config/git/config", home), IncludeSyntax::git);
  EXPECT_EQ(include_syntax_of(home / ".ssh/config", home), IncludeSyntax::ssh);
  EXPECT_EQ(include_syntax_of(home / ".ssh/authorized_keys", home), IncludeSyntax::none);
  EXPECT_EQ(include_syntax_of(home / ".curlrc", home), IncludeSyntax::none);
}

}  // namespace
}  // namespace qorvane::safety
