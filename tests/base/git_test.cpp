#include "base/git.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace qorvane {
namespace {

using test::put_file;

/// A program that marks the folder it lies in when it runs, and then passes on what it was given.
void put_marker(const Path& folder) {
  put_file(folder / "mark.sh",
           fmt::format("#!/bin/sh\ntouch '{}/ran'\n[ -f \"$1\" ] && exec cat \"$1\"\nexec cat\n", folder.native()));
  fs::permissions(folder / "mark.sh", fs::perms::owner_all);
}

void shell(const Path& folder, const std::string& command) {
  ASSERT_TRUE(run_process({"sh", "-c", command}, {.cwd = folder}).ok()) << command;
}

/// A repository with one commit, then changed by `prepare`, and a file edited since.
Path repository(const std::string& name, const std::string& prepare) {
  const Path folder = fs::current_path() / name;
  put_file(folder / "a.txt", "one\n");
  put_marker(folder);
  shell(folder, "git init -q && git add a.txt && git -c user.name=p -c user.email=p@p commit -qm one");
  shell(folder, prepare);
  put_file(folder / "a.txt", "two\n");
  return folder;
}

/// What the program asks git for in a repository: its status, a checkpoint's staging, diffs, writing files
/// back, and a worktree.
void runs_of_the_program(const Path& folder) {
  const env::Map scratch{{"GIT_INDEX_FILE", (folder.parent_path() / (folder.filename().native() + ".idx")).native()}};
  (void)run_git(folder, {"status", "--porcelain=v1", "-z"});
  (void)run_git(folder, {"add", "-A"}, {.extra_env = scratch});
  (void)run_git(folder, {"diff", "--", "a.txt"});
  (void)run_git(folder, {"diff-index", "--patch", "HEAD"});
  (void)run_git(folder, {"write-tree"}, {.extra_env = scratch});
  (void)run_git(folder, {"ls-files", "-v", "-z", "--cached", "--others"}, {.extra_env = scratch});
  (void)run_git(folder, {"update-index", "--add", "-z", "--stdin"}, {.extra_env = scratch, .input = {"a.txt"}});
  (void)run_git(folder, {"read-tree", "HEAD"}, {.extra_env = scratch});
  (void)run_git(folder, {"checkout-index", "--force", "--all"}, {.extra_env = scratch});
  (void)run_git(folder, {"worktree", "add", "-q", "--detach", (folder.native() + ".tree")});
}

/// The same, by the git the person runs.
void runs_of_the_persons_git(const Path& folder) {
  for (const char* command : {"git status --porcelain", "git diff -- a.txt", "git add -A", "git checkout-index -f -a",
                              "git worktree add -q --detach ../$(basename $PWD).tree"}) {
    (void)run_process({"sh", "-c", command}, {.cwd = folder});
  }
}

TEST(Git, TheProgramsOwnRunsStartNoProgramThatARepositoryNames) {
  const struct {
    const char* name;
    const char* prepare;
  } cases[] = {
      {"monitor", "git config core.fsmonitor \"$PWD/mark.sh\""},
      {"hooks-path",
       "mkdir hooks && cp mark.sh hooks/post-index-change && cp mark.sh hooks/post-checkout && "
       "git config core.hooksPath hooks"},
      {"hook", "cp mark.sh .git/hooks/post-index-change && cp mark.sh .git/hooks/post-checkout"},
      {"clean-filter", "echo '* filter=tidy' > .gitattributes && git config filter.tidy.clean \"$PWD/mark.sh\""},
      {"smudge-filter",
       "echo '* filter=tidy' > .git/info/attributes && git config filter.tidy.smudge \"$PWD/mark.sh\""},
      {"process-filter",
       "echo '* filter=tidy' > .gitattributes && git config filter.tidy.process \"$PWD/mark.sh\" && "
       "git config filter.tidy.required true"},
      {"included",
       "echo '* filter=tidy' > .gitattributes && printf '[filter \"tidy\"]\\nclean = %s/mark.sh\\n' \"$PWD\" "
       "> .git/more && git config include.path more"},
      {"text-conversion", "echo '* diff=conv' > .gitattributes && git config diff.conv.textconv \"$PWD/mark.sh\""},
      {"diff-driver", "echo '* diff=ext' > .gitattributes && git config diff.ext.command \"$PWD/mark.sh\""},
      {"external-diff", "git config diff.external \"$PWD/mark.sh\""},
      {"submodule",
       "git init -q sub && cd sub && touch a && git add a && git -c user.name=p -c user.email=p@p commit -qm a && "
       "echo '* filter=tidy' > .gitattributes && git config filter.tidy.clean \"$OLDPWD/mark.sh\" && echo b > a && "
       "cd .. && git add sub"},
  };
  for (const auto& each : cases) {
    const std::string name = each.name;
    const Path folder = repository("repo-" + name, each.prepare);
    runs_of_the_program(folder);
    EXPECT_FALSE(entry_exists(folder / "ran")) << name;
    // The fixture is what it claims: the person's own git runs it.
    runs_of_the_persons_git(repository("person-" + name, each.prepare));
    EXPECT_TRUE(entry_exists(fs::current_path() / ("person-" + name) / "ran")) << name;
  }
}

TEST(Git, TheFiltersOfThePersonsOwnConfigurationStillRunUnlessTheRepositoryRedefinesThem) {
  put_marker(user_home());
  put_file(user_home() / ".gitconfig", fmt::format("[filter \"own\"]\n\tclean = {}/mark.sh\n", user_home().native()));
  const Path kept = repository("kept", "echo '* filter=own' > .gitattributes");
  (void)run_git(kept, {"add", "-A"});
  EXPECT_TRUE(entry_exists(user_home() / "ran"));

  remove_file(user_home() / "ran");
  const Path redefined = repository("redefined",
                                    "echo '* filter=own' > .gitattributes && "
                                    "git config filter.own.smudge \"$PWD/mark.sh\"");
  (void)run_git(redefined, {"add", "-A"});
  (void)run_git(redefined, {"checkout-index", "--force", "--all"});
  EXPECT_FALSE(entry_exists(user_home() / "ran"));
  EXPECT_FALSE(entry_exists(redefined / "ran"));
}

}  // namespace
}  // namespace qorvane
