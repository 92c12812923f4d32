/*
 * Runs real git in a small repository to check how isolated worktrees are seeded from the parent's
 * uncommitted state, how the child's changes come back, and how a sweep collects worktrees whose
 * owner is dead. The fixture commits a starting tree; a test then edits both sides through the
 * shell before it merges or sweeps. The sweep goes by the owner record, so a worktree must be
 * orphaned before it can be reaped.
 */
#include "agents/worktree/worktree.hpp"

#include <gmock/gmock.h>

#include "agents/worktree/layout.hpp"
#include "agents/worktree/sweep.hpp"
#include "base/process.hpp"
#include "support/sandbox.hpp"

namespace qorvane::agents {
namespace {

using test::put_file;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// With -e the script stops at its first failing command, so a bare test inside it works as an
// assertion. ASSERT_TRUE returns from this helper only; the calling test runs on.
void shell(const std::string& script, const Path& cwd = {}) {
  const RunResult run = run_process({"sh", "-ec", script}, {.cwd = cwd});
  ASSERT_TRUE(run.ok()) << script << run.err;
}

class Worktree : public testing::Test {
 protected:
  Worktree() {
    shell("git init -q; git config user.name Test; git config user.email test@example.com");
    EXPECT_FALSE(is_git_repo(root));
    shell(
        "for name in a b c d; do echo $name > $name; done; echo ignored > .gitignore; mkdir dir; echo x > dir/x;"
        "ln -s dir to-dir; ln -s a to-a; git add -A; git commit -qm start");
  }

  /// As if its process had died long ago.
  static void orphan(const WorktreeInfo& info) {
    // Changes the pid and start time in the owner record and leaves the work itself alone, so the
    // sweep still has changes to save.
    const Json owner = Json::parse(read_bytes(owner_file(info.path)));
    put_file(owner_file(info.path), Json(owner).set("pid", 0).set("started", 1).dump());
  }

  const Path root = real_path(current_dir());
};

TEST_F(Worktree, IsSeededWithWorkInProgress) {
  shell(
      "echo edited > a; rm b; git mv c renamed; touch 'é \"x\"' ignored; mkdir -p .qorvane/contract;"
      "touch .qorvane/own .qorvane/contract/api");
  // The 60 characters of the name get dashes for spaces and are cut to 40: thirteen times a-b is
  // 39, plus one a. The start is a subfolder, yet the worktree holds the whole repository.
  const WorktreeInfo info = create_isolated_worktree(root / "dir", repeat("a b", 20));
  EXPECT_THAT(info.branch, testing::MatchesRegex("qorvane/(a-b){13}a-[0-9a-f]{8}"));
  EXPECT_EQ(read_bytes(info.path / "a"), "edited\n");
  for (const char* name : {"renamed", "é \"x\"", ".qorvane/contract/api"})
    EXPECT_TRUE(is_file(info.path / name)) << name;
  for (const char* name : {"b", "c", "ignored", ".qorvane/own"}) EXPECT_FALSE(is_file(info.path / name)) << name;
  // The seeded edit, deletion and rename were the parent's, so none of them may count as the
  // child's work.
  const MergeResult merged = merge_worktree_back(info);
  EXPECT_EQ(merged.applied.size() + merged.conflicts.size(), 0);
}

TEST_F(Worktree, MergesOnlyWhatTheParentLeftAlone) {
  const WorktreeInfo info = create_isolated_worktree(root, "child");
  // Here a and c change in the child alone, while b, d and the new file both also change in the
  // parent below. Only new/run is committed, and a merge must take committed and uncommitted work
  // alike.
  shell(
      "for name in a b both .env; do echo child > $name; done; rm c d; mkdir new; touch new/run; chmod +x new/run;"
      "git add new; git commit -qm more; git init -q cloned",
      info.path);
  shell("for name in b d both; do echo parent > $name; done");

  const MergeResult merged = merge_worktree_back(info);
  EXPECT_THAT(merged.applied, ElementsAre("a", "c", "new/run"));
  EXPECT_THAT(merged.conflicts, ElementsAre("b", "both", "cloned/", "d"));
  EXPECT_THAT(merged.blocked, ElementsAre(".env"));
  const auto place = [&](const Path& file) { return merged_place(info, merged, file).value_or("(left behind)"); };
  EXPECT_EQ(place(info.path / "a"), root / "a");
  EXPECT_EQ(place("dir/x"), root / "dir/x");  // unchanged, relative to the worktree
  for (const char* name : {"b", ".env", "never-written"}) EXPECT_EQ(place(info.path / name), "(left behind)") << name;
  EXPECT_EQ(place("/elsewhere/file"), "/elsewhere/file");
  shell(
      "test \"$(cat a b d both)\" = \"$(printf 'child\\nparent\\nparent\\nparent')\"; test -x new/run; test ! -e c;"
      "test ! -e .env; test -L to-a");
}

TEST_F(Worktree, ThatVanishedDeletesNothing) {
  // Each damage makes files of the child look deleted. Taken at face value, that would delete a in
  // the parent too, so the merge must report an error and touch nothing.
  for (const char* damage : {"rm -rf \"$PWD\"", "rm -rf .git *", "rm a; echo broken > .git"}) {
    const WorktreeInfo info = create_isolated_worktree(root, "child");
    shell(damage, info.path);
    EXPECT_NE(merge_worktree_back(info).error, "") << damage;
    EXPECT_TRUE(is_file("a")) << damage;
    remove_worktree(info);
    EXPECT_EQ(run_git(root, {"branch", "--list", "qorvane/*"}).out, "") << damage;
  }
}

TEST_F(Worktree, SweepSavesPatchesThatApply) {
  const WorktreeInfo ours = create_isolated_worktree(root, "ours");
  const WorktreeInfo dead = create_isolated_worktree(root, "dead");
  shell("echo committed > a; git commit -qam work", dead.path);
  const std::string binary("\0\xff\x01", 3);
  put_file(dead.path / "image", binary);
  orphan(dead);

  const SweepResult swept = reap_all_worktree_roots(test::sandbox());
  EXPECT_THAT(swept.kept, ElementsAre(ours.path));
  EXPECT_THAT(swept.reaped, ElementsAre(dead.path));
  EXPECT_FALSE(path_exists(dead.path));
  // A glob without a match is passed on as written and makes git apply fail, so a file of each
  // kind must exist. Together they restore the committed edit and the uncommitted binary file.
  shell("git apply .qorvane/worktrees/.reaped/*.diff .qorvane/worktrees/.reaped/*.patch");
  EXPECT_EQ(read_bytes("image"), binary);
  EXPECT_EQ(read_bytes("a"), "committed\n");
}

TEST_F(Worktree, SweepSavesOnlyWhatTheChildChanged) {
  shell("echo parent > b; echo draft > draft");
  const WorktreeInfo dead = create_isolated_worktree(root, "dead");
  shell("echo child > c; echo mine > new", dead.path);
  orphan(dead);
  const SweepResult swept = reap_all_worktree_roots(root);
  ASSERT_EQ(swept.archived.size(), 1);
  const std::string diff = read_bytes(swept.archived[0]);
  EXPECT_THAT(diff, AllOf(HasSubstr("+child"), HasSubstr("+mine")));
  EXPECT_THAT(diff, AllOf(Not(HasSubstr("parent")), Not(HasSubstr("draft"))));
}

TEST_F(Worktree, SweepKeepsWhatItCannotSave) {
  const WorktreeInfo outer = create_isolated_worktree(root, "outer");
  const WorktreeInfo inner = create_isolated_worktree(outer.path, "inner");
  put_file(inner.path / "deep", "precious\n");
  // Only outer is dead: inner, made from it, still belongs to this live process, so neither may
  // go.
  orphan(outer);
  EXPECT_THAT(reap_all_worktree_roots(root).reaped, IsEmpty());

  orphan(inner);
  // A plain file where the archive folder belongs makes saving fail, and unsaved work must then
  // stay.
  const Path in_the_way = put_file(".qorvane/worktrees/.reaped", "");
  EXPECT_THAT(reap_all_worktree_roots(root).error, HasSubstr("kept inner-"));
  EXPECT_TRUE(is_file(inner.path / "deep"));

  remove_file(in_the_way);
  const SweepResult swept = reap_all_worktree_roots(root);
  // The order matters: inner goes before the outer it was made from. Only inner had changes, hence
  // one archive.
  EXPECT_THAT(swept.reaped, ElementsAre(inner.path, outer.path));
  ASSERT_EQ(swept.archived.size(), 1);
  EXPECT_THAT(read_bytes(swept.archived[0]), HasSubstr("+precious"));
}

TEST_F(Worktree, OwnerIsTheVeryProcess) {
  const Json record = Json::parse(read_bytes(owner_file(create_isolated_worktree(root, "").path)));
  EXPECT_TRUE(owner_is_alive(record));
  // A record with a pid alone is accepted, but a boot id or start time that is present must match,
  // since pids are reused.
  EXPECT_TRUE(owner_is_alive(Json::object({{"pid", record["pid"]}})));
  EXPECT_FALSE(owner_is_alive(Json(record).set("boot_id", "an earlier boot")));
  EXPECT_FALSE(owner_is_alive(Json(record).set("starttime", "1")));
}

}  // namespace
}  // namespace qorvane::agents
