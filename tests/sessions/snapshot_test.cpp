#include "sessions/snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/thread.hpp"

namespace qorvane::sessions::snapshot {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

std::string sh(const std::string& script) {
  const RunResult run = run_process({"sh", "-ec", script});
  EXPECT_TRUE(run.ok()) << script << "\n" << run.err;
  return run.out;
}

/// A repository in which git knows no user name.
class Snapshot : public testing::Test {
 protected:
  void SetUp() override { sh("git init -q; git config user.useConfigOnly true"); }
  static void commit() { sh("git -c user.name=T -c user.email=t@example.com commit -qm start"); }

  const Path cwd = current_dir();
};

TEST_F(Snapshot, RestoresWithoutDeletingOrTouchingTheIndex) {
  sh("echo '*.log' > .gitignore; for f in a kept.log assumed gone; do echo 1 > $f; done; git add -f .");
  commit();
  sh("git update-index --assume-unchanged assumed; echo local > assumed; echo 1 > untracked");
  const Checkpoint checkpoint = create(cwd, "before");
  sh("for f in a kept.log assumed staged; do echo 2 > $f; done; git add staged; rm gone");

  const Changes changes = changed_since(cwd);
  EXPECT_EQ(changes.added, Strings{"staged"});
  EXPECT_EQ(changes.modified, (Strings{"a", "assumed", "kept.log"}));
  EXPECT_EQ(changes.deleted, Strings{"gone"});
  EXPECT_TRUE(changed_since(cwd, checkpoint.sha, 2).truncated);

  const std::string index = read_bytes(".git/index");
  ASSERT_TRUE(restore(cwd, checkpoint.short_sha()));
  EXPECT_EQ(sh("cat a kept.log assumed gone staged untracked"), "1\n1\nlocal\n1\n2\n1\n");
  EXPECT_EQ(read_bytes(".git/index"), index);

  ASSERT_TRUE(restore(cwd));  // undoes the undo
  EXPECT_EQ(read_bytes("a"), "2\n");
}

TEST_F(Snapshot, NamesWhatChangedAfterItsTurnEnded) {
  sh("echo 1 | tee by-turn by-hand untouched; git add .");
  commit();
  const Checkpoint taken = create(cwd, "task: x");
  EXPECT_TRUE(changed_after_its_turn(cwd, taken).empty()) << "no turn has ended yet";
  sh("echo 2 > by-turn; touch -d '10 seconds ago' by-turn");
  sh("touch -d '5 seconds ago' untouched");  // touched, yet the same as saved
  note_turn_ended(cwd, taken.sha);
  // A second later, as a person's edit comes: the kernel stamps files from a coarser clock than the one the end is
  // noted by, so an edit within the same few milliseconds could bear an earlier time.
  sh("echo 3 > by-hand; touch -d '1 second' by-hand");
  const Checkpoint recorded = list_for(cwd).back();
  EXPECT_GT(recorded.turn_ended, 0);
  EXPECT_EQ(changed_after_its_turn(cwd, recorded), Strings{"by-hand"});
}

TEST_F(Snapshot, OverwritesOnlyWhatItHasSavedAndWhatDiffers) {
  sh("echo '* text=auto' > .gitattributes; echo 1 > skipped; git add .");
  commit();
  sh("echo 1 > notes; printf 'a\\r\\n' > crlf; echo 2 > skipped");
  create(cwd);
  sh("echo notes > .gitignore; git update-index --skip-worktree skipped; echo mine | tee notes skipped");
  ASSERT_TRUE(restore(cwd));
  EXPECT_EQ(sh("cat notes skipped crlf"), "1\n2\na\r\n");
  ASSERT_TRUE(restore(cwd));
  EXPECT_EQ(sh("cat notes skipped"), "mine\nmine\n");
}

TEST_F(Snapshot, DeletesNothingThatHasTakenAFilesPlace) {
  sh("mkdir dir; echo 1 | tee file dir/inner");
  const std::string sha = create(cwd).sha;
  for (const char* swap : {"rm file; mkdir file; echo new > file/new", "rm -r file dir; echo new > dir"}) {
    const std::string before = sh(std::string(swap) + "; grep -r . *");
    EXPECT_TRUE(contains(restore(cwd, sha).message, "would have to be deleted")) << swap;
    EXPECT_EQ(sh("grep -r . *"), before);
  }
}

TEST_F(Snapshot, LeavesTheRuntimeStateAlone) {
  const std::string files = ".qorvane/cli.prop .qorvane/events.jsonl sub/.qorvane/rules.json";
  sh("mkdir -p .qorvane sub/.qorvane; for f in " + files + "; do echo 1 > $f; done; git add .qorvane");
  create(cwd / "sub");
  sh("for f in " + files + " .qorvane/new; do echo 2 > $f; done");
  EXPECT_TRUE(changed_since(cwd).added.empty());
  ASSERT_TRUE(restore(cwd));
  EXPECT_EQ(sh("cat " + files), "1\n2\n2\n");

  sh("git rm -rqf --cached .qorvane; echo .qorvane/ > .gitignore");
  EXPECT_NO_THROW(create(cwd));
}

TEST_F(Snapshot, RefusesWhatItCouldNotUndoOrCannotFind) {
  EXPECT_EQ(restore(cwd).message, "no checkpoints for this repository");
  sh("echo 1 > a");
  create(cwd);
  EXPECT_EQ(restore(cwd, "--all").message, "checkpoint --all no longer exists (git gc?)");
  // A filter of the person's own runs in the program's git (the repository's would not), and it fails.
  sh("echo 2 > a; echo 'a filter=broken' > .gitattributes; git config --global filter.broken.clean false;"
     "git config --global filter.broken.smudge cat; git config --global filter.broken.required true");
  EXPECT_THAT(restore(cwd).message, HasSubstr("clean filter 'broken' failed"));
  EXPECT_EQ(read_bytes("a"), "2\n");
  EXPECT_THAT([&] { create(cwd); }, ThrowsMessage<SnapshotError>(HasSubstr("clean filter 'broken' failed")));
  EXPECT_EQ(list_for(cwd).size(), 1);
}

TEST_F(Snapshot, LosesNoEntryToARaceAndKeepsTwentyFive) {
  parallel_for("checkpoints", 24, 4, [&](size_t) { create(cwd); });
  EXPECT_EQ(list_for(cwd).size(), 24);
  for (const char* label : {"next", "last"}) create(cwd, label);
  EXPECT_EQ(list_for(cwd).size(), 25);
  EXPECT_EQ(list_for(cwd).back().label, "last");

  env::set("HOME", cwd);
  EXPECT_THROW(create(cwd), SnapshotError);
}

/// A filter of the repository's own, through which the person's git staged `a.txt`: the index holds its output and
/// the file the person's bytes. The program's runs turn that filter off, so a checkpoint holds the bytes as they are.
TEST_F(Snapshot, HoldsAndWritesBackThePersonsBytesWhereTheRepositorysOwnFilterStagedOthers) {
  sh("git config filter.rot.clean 'tr a-z n-za-m'; git config filter.rot.smudge 'tr a-z n-za-m'; "
     "echo '*.txt filter=rot' > .gitattributes; echo hello > a.txt; echo plain > b.md; "
     "touch -d '10 seconds ago' a.txt b.md; git add .");  // older than the index, so git trusts its entries
  commit();
  ASSERT_EQ(sh("git cat-file blob :a.txt"), "uryyb\n");
  const Checkpoint checkpoint = create(cwd, "before");
  EXPECT_EQ(sh("git cat-file blob " + checkpoint.sha + ":a.txt"), "hello\n");
  sh("echo changed > a.txt; echo changed > b.md");
  ASSERT_TRUE(restore(cwd, checkpoint.sha));
  EXPECT_EQ(read_bytes("a.txt"), "hello\n");
  EXPECT_EQ(read_bytes("b.md"), "plain\n");
}

/// A filter that the configuration gains as git begins to stage the files runs, since git reads it; and the
/// configuration loses it again before the next run looks. The checkpoint starts afresh and holds the bytes as they
/// are.
TEST_F(Snapshot, WhatAFilterAddedAsGitStagesMadeIsNotWhatTheCheckpointHolds) {
  sh("echo '* filter=up' > .gitattributes; echo hello > a.txt; git add .");
  commit();
  sh("echo again > a.txt; touch -d '10 seconds ago' a.txt");  // so that git trusts the entry it stages
  const Path bin = cwd / "bin";
  const std::string git = which("git").value().native();
  fs::create_directories(bin);
  write_bytes(
      bin / "git",
      fmt::format("#!/bin/sh\ncase \" $* \" in *\" add \"*)\n  echo >> {0}/adds\n  case $(wc -l < {0}/adds) in\n"
                  "    1) {1} config filter.up.clean 'tr a-z A-Z' ;;\n"
                  "    2) {1} config --remove-section filter.up ;;\n  esac ;;\nesac\nexec {1} \"$@\"\n",
                  bin.native(), git),
      0755);
  env::set("PATH", bin.native() + ":" + env::get("PATH"));
  const Checkpoint checkpoint = create(cwd);
  ASSERT_GE(split_lines(read_bytes(bin / "adds")).size(), 2);
  EXPECT_EQ(sh("git cat-file blob " + checkpoint.sha + ":a.txt"), "again\n");
}

}  // namespace
}  // namespace qorvane::sessions::snapshot
