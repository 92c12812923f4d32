/*
 * Checks that files from the old layout are copied to their new places, that the originals survive
 * as .bak, and that existing files are not replaced. The old files are laid out in the user's home
 * and the working directory, then migrate_all() reports what it moved and what failed. A failure
 * must leave the way clear for the next run.
 */
#include "foundation/migrate.hpp"

#include "foundation/paths.hpp"
#include "support/sandbox.hpp"

namespace qorvane::foundation {
namespace {

using test::put_file;
using testing::ElementsAre;

TEST(Migration, MovesOldFilesToTheRootHomeAndOverwritesNothing) {
  configure_account("somebody");
  const Path history = put_file(user_home() / ".qorvane_cli_history", "ls");
  // An age of 100 hours makes a preserved time distinguishable from the time of the copy itself.
  fs::last_write_time(history, fs::last_write_time(history) - 100h);
  const auto written = fs::last_write_time(history);
  put_file(user_home() / ".qorvane_cli_skills/a/SKILL.md", "skill");
  put_file(user_home() / ".qorvane_cli_config.json", "old");
  put_file(root_home() / "config.json", "new");
  put_file(".ombrel", "[]");

  EXPECT_THAT(migrate_all(false).migrated, ElementsAre("command history", "skills directory", "project file .ombrel"));
  EXPECT_EQ(fs::last_write_time(root_home() / "history"), written);
  EXPECT_EQ(read_text(user_home() / ".qorvane_cli_history.bak"), "ls");
  EXPECT_EQ(read_text(skills_dir() / "a/SKILL.md"), "skill");
  EXPECT_EQ(read_text(".qorvane/memory.json"), "[]");
  EXPECT_EQ(read_text(root_home() / "config.json"), "new");
}

TEST(Migration, AFailedCopyLeavesNothingBehindAndIsTriedAgain) {
  const Path old_memory = user_home() / ".qorvane_cli_memory";
  put_file(old_memory / "note.md", "note");
  fs::create_symlink("missing", old_memory / "dangling");
  EXPECT_THAT(migrate_all(false).errors, ElementsAre(testing::StartsWith("memory directory: error: ")));
  // A half-made copy left in place could later be mistaken for a finished one, and the retry below
  // would then have nothing to move.
  for (const Path& entry : list_dir(root_home())) EXPECT_NE(entry.extension(), ".partial");

  remove_file(old_memory / "dangling");
  EXPECT_THAT(migrate_all(false).migrated, ElementsAre("memory directory"));
  EXPECT_FALSE(needs_migration());
}

}  // namespace
}  // namespace qorvane::foundation
