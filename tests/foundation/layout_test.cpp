/*
 * Checks where files may live and who may write them: account homes, the project folder, private
 * files and the ids that become part of a path. The account chosen by configure_account() is state
 * shared by the path functions, so cases that need none chosen make their first checks before
 * calling it. Several cases then look at the disk itself, since a refusal must leave no file and a
 * second start must leave no trace.
 */
#include <sys/stat.h>

#include "base/env.hpp"
#include "base/hash.hpp"
#include "foundation/identity.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "support/sandbox.hpp"

namespace qorvane::foundation {
namespace {

using test::put_file;

TEST(Paths, AnAccountCanChangeUntilAPathIsTaken) {
  env::unset("QORVANE_ACCOUNT_MODE");
  EXPECT_THROW(account_path(AccountPath::home), AccountSelectionError);
  configure_account("first");
  configure_account(" second ");
  EXPECT_EQ(account_path(AccountPath::memory_index),
            root_home() / "accounts" / sha256_hex("second") / "memory/MEMORY.md");
  // Once account_path() has handed out a path the account is fixed. Naming the same one again is
  // still accepted, while another is refused.
  configure_account("second");
  EXPECT_THROW(configure_account("first"), AccountSelectionError);
  EXPECT_EQ(account_user_id(), "second");
}

TEST(Paths, WritesStayInTheSelectedAccount) {
  env::unset("QORVANE_ACCOUNT_MODE");
  EXPECT_THROW(save_json_atomic(root_home() / "sessions/a.json", 1), AccountSelectionError);
  save_json_atomic(skills_dir() / "a.json", 1);

  configure_account("me");
  ensure_home();
  const Path other = account_home(root_home(), "other");
  make_dirs(other);
  fs::create_symlink(other, active_home() / "usage");
  // The last path lies inside the active home by its spelling, but usage is a link into the other
  // account. The check therefore has to follow links and not just compare prefixes.
  for (const Path& path : {root_home() / "config.json", other / "config.json", active_home() / "usage/a.json"}) {
    EXPECT_THROW(save_json_atomic(path, 1), AccountSelectionError) << path;
    EXPECT_FALSE(path_exists(path));
  }
  save_json_atomic(account_path(AccountPath::config_file), 1);
  save_json_atomic(other / "profile.json", 1, {.account_independent = true});
}

/// Readers of a folder (the skill catalogue) take a moved status change time for a change of it, and read it all
/// again: the start must tighten what is loose without touching what is already private.
TEST(Paths, TheStartTightensFoldersAndLeavesPrivateOnesUntouched) {
  ensure_home();
  ensure_project_dir();
  ::chmod(skills_dir().c_str(), 0755);
  ::chmod(project_dir().c_str(), 0755);
  // The second start finds both folders at 0755 and has to bring them back to 0700, although they
  // already exist.
  ensure_home();
  ensure_project_dir();
  EXPECT_EQ(fs::status(skills_dir()).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(project_dir()).permissions(), fs::perms(0700));
  const auto changed = [] {
    return std::pair(file_state(skills_dir())->ctime_ns, file_state(project_dir())->ctime_ns);
  };
  const auto before = changed();
  // Once the clock that stamps files has ticked past them, a change of mode would show.
  const Path probe = put_file("probe", "");
  // File times advance in steps, so a chmod made too soon could leave the same ctime and go
  // unnoticed. The mode alternates between 0600 and 0700 until the probe is stamped later than
  // both folders.
  for (mode_t mode = 0600; file_state(probe)->ctime_ns <= std::max(before.first, before.second); mode ^= 0100) {
    ::chmod(probe.c_str(), mode);
  }
  ensure_home();
  ensure_project_dir();
  EXPECT_EQ(changed(), before);
}

TEST(Paths, APrivateFileIsTightenedAndNeverALink) {
  const Path file = put_file("secret", "x");
  fs::create_symlink(file, "link");
  fs::create_symlink("nowhere", "dangling");
  EXPECT_FALSE(ensure_private_file("link"));
  EXPECT_FALSE(ensure_private_file("dangling"));
  EXPECT_TRUE(ensure_private_file("missing"));
  EXPECT_TRUE(ensure_private_file(file));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
}

TEST(Identity, AGivenIdCannotLeaveItsDirectory) {
  env::set("QORVANE_TERMINAL_ID", " ../my term/1 ");
  env::set("QORVANE_INSTANCE_ID", "...");
  EXPECT_EQ(terminal_id(), "my-term-1");
  // Nothing usable is left of "..." once its dots are dropped, so the id falls back to one built
  // from the process.
  EXPECT_TRUE(process_instance_id().starts_with("pid-"));
  // Joined with the second argument first, both pairs would spell "cab"; the parts must stay
  // distinguishable in the id.
  EXPECT_NE(child_terminal_id("ab", "c"), child_terminal_id("b", "ca"));
}

TEST(Project, ADeletedWorkingDirectoryGivesWayToItsNearestAncestor) {
  const Path start = current_dir();
  make_dirs("a/b");
  change_dir("a/b");
  // The path is absolute because the working directory is now a/b, from where a relative "a" would
  // not name this folder.
  remove_tree(start / "a");
  const auto [directory, left_behind] = ensure_live_cwd();
  EXPECT_EQ(directory, start);
  EXPECT_EQ(left_behind, start / "a/b");
  EXPECT_EQ(project_file("x"), start / ".qorvane/x");
}

}  // namespace
}  // namespace qorvane::foundation
