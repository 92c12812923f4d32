#include "base/git.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/git_config.hpp"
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

/// What the program reads of a configuration is kept only while its files stay as they were: a stale reading would
/// let the model's filter run. Each case adds the filter `tidy`, which every file's attribute names, once a reading
/// of the configuration without it has been kept.
TEST(Git, AFilterTheConfigurationGainsIsSeenAtTheNextRun) {
  const std::string tidy = "[filter \"tidy\"]\n\tclean = ./mark.sh\n";
  put_file(user_home() / "tidy", tidy);
  const struct {
    const char* name;
    const char* prepare;
    const char* change;
  } cases[] = {
      {"git-config", "", "git config filter.tidy.clean ./mark.sh"},
      {"appended", "", "cat ~/tidy >> .git/config"},
      {"same-size-and-times", "printf '[filter \"tidx\"]\\n\\tclean = ./mark.sh\\n' >> .git/config",
       "cp -p .git/config ~/then && printf y | dd of=.git/config bs=1 conv=notrunc 2>/dev/null "
       "seek=$(grep -bo tidx .git/config | cut -d: -f1 | awk '{print $1 + 3}') && touch -r ~/then .git/config"},
      {"included-changed", "printf '[core]\\n' > .git/more && git config include.path more", "cat ~/tidy >> .git/more"},
      {"included-appears", "git config include.path more", "cp ~/tidy .git/more"},
      {"new-include", "cp ~/tidy .git/more", "git config include.path more"},
      {"on-a-branch", "cp ~/tidy .git/more && git branch other && git config includeIf.onbranch:other.path more",
       "git symbolic-ref HEAD refs/heads/other"},
      {"worktree-config", "git config extensions.worktreeConfig true",
       "git config --worktree filter.tidy.clean ./mark.sh"},
      {"home-include", "printf '[include]\\n\\tpath = ~/more-git\\n' > ~/.gitconfig", "cp ~/tidy ~/more-git"},
  };
  for (const auto& each : cases) {
    const std::string name = each.name;
    remove_file(user_home() / ".gitconfig");
    remove_file(user_home() / "more-git");
    std::string prepare = "echo '* filter=tidy' > .gitattributes";
    if (*each.prepare) prepare += std::string(" && ") + each.prepare;
    const Path folder = repository(name, prepare);
    std::this_thread::sleep_for(60ms);  // past the coarse clock's tick, so that the reading is kept
    (void)run_git(folder, {"status", "--porcelain"});
    shell(folder, each.change);
    EXPECT_TRUE(git_configuration(folder)->foreign_filters.contains("tidy")) << name;
    runs_of_the_program(folder);
    EXPECT_FALSE(entry_exists(folder / "ran")) << name;
  }
}

/// A `git` first on the path that notes each run in `runs` and runs `before` ahead of it.
void stand_in_for_git(const std::string& before = "") {
  const Path bin = fs::current_path() / "bin";
  put_file(bin / "git", fmt::format("#!/bin/sh\necho \"$*\" >> '{}/runs'\n{}\nexec '{}' \"$@\"\n", bin.native(), before,
                                    which("git").value().native()));
  fs::permissions(bin / "git", fs::perms::owner_all);
  env::set("PATH", bin.native() + ":" + env::get("PATH"));
}

size_t listings() {
  size_t count = 0;
  for (const std::string& line : split_lines(read_bytes(fs::current_path() / "bin/runs"))) {
    count += line.starts_with("config --null --show-origin");
  }
  return count;
}

TEST(Git, TheConfigurationIsReadAgainOnlyOnceAFileOfItChangedOrHadJustChanged) {
  const Path folder = repository("kept", "true");
  stand_in_for_git();
  std::this_thread::sleep_for(60ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_git(folder, {"status", "--porcelain"}).ok);
  EXPECT_EQ(listings(), 1);
  // A change it cannot see by its content alone, to a time that stays as fresh as now however slow the runs are.
  shell(folder, "touch -d '+1 hour' .git/config");
  (void)run_git(folder, {"status"});
  (void)run_git(folder, {"status"});
  EXPECT_EQ(listings(), 3) << "a file that had just changed may change again within the same tick";
  shell(folder, "touch -d '-1 hour' .git/config");
  std::this_thread::sleep_for(60ms);
  (void)run_git(folder, {"status"});
  (void)run_git(folder, {"status"});
  EXPECT_EQ(listings(), 4);
  (void)run_git(folder, {"status"}, {.extra_env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}}});
  EXPECT_EQ(listings(), 5) << "the variables that steer git's reading are part of the key";
}

/// Git reads its configuration after the program has: a filter added in between runs, and the run that it ran in
/// fails, so that nothing it made is taken.
TEST(Git, ARunDuringWhichTheConfigurationChangedFails) {
  const Path folder = repository("raced", "echo '* filter=tidy' > .gitattributes");
  stand_in_for_git(
      R"(case " $* " in *" add "*) [ -e .git/more ] || { printf '[filter "tidy"]\n\tclean = ./mark.sh\n' > .git/more; git config include.path more; } ;; esac)");
  const GitResult raced = run_git(folder, {"add", "-A"});
  EXPECT_FALSE(raced.ok);
  EXPECT_TRUE(raced.unsettled);
  EXPECT_TRUE(entry_exists(folder / "ran")) << "the fixture races git's own reading";
  remove_file(folder / "ran");
  const GitResult again = run_git(folder, {"add", "-A"});
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_FALSE(entry_exists(folder / "ran"));
}

}  // namespace
}  // namespace qorvane
