/*
 * Checks which executable files may run: a project's files as a set, a single file by its hash, an
 * unedited generated default, or an extension together with its related files. The cases approve
 * something, alter the disk, and ask again. A status carries the content read when it was taken,
 * so approving it later covers that content and not what the disk then holds.
 */
#include "safety/trust_store.hpp"

#include "base/thread.hpp"
#include "foundation/paths.hpp"
#include "support/sandbox.hpp"

namespace qorvane::safety::trust {
namespace {

using test::put_file;

TEST(Trust, AProjectsApprovalCoversExactlyItsFiles) {
  const Path commands = put_file(".qorvane/commands.py", "a");
  const Path loop = put_file(".qorvane/loop.py", "b");
  EXPECT_EQ(is_execution_allowed(commands).reason, "project has not been trusted");
  trust_project(project_status());
  EXPECT_EQ(is_execution_allowed(commands).source, "a");
  // The link reaches the same folder by another path and must find the same approval.
  fs::create_symlink(current_dir(), "../alias");
  EXPECT_TRUE(project_status("../alias").trusted);

  remove_file(loop);
  // commands.py itself is unchanged; losing loop.py alone ends the approval of the whole set.
  EXPECT_EQ(is_execution_allowed(commands).reason, "executable project customization changed since approval");
  EXPECT_TRUE(revoke_project());
  EXPECT_FALSE(revoke_project());
}

TEST(Trust, WhatChangedAfterItWasShownIsNotApproved) {
  const Path file = put_file(".qorvane/commands.py", "harmless");
  const auto project = project_status();
  const auto extension = extension_status("hooks", "python", file);
  put_file(file, "hostile");
  trust_project(project);
  // The approval returns the text that was shown, although the disk already holds "hostile".
  EXPECT_EQ(trust_extension(extension).source, "harmless");
  EXPECT_FALSE(is_execution_allowed(file).allowed);
  EXPECT_FALSE(extension_status("hooks", "python", file).trusted);
}

TEST(Trust, ASingleFileRunsUntilItIsEdited) {
  const Path file = put_file(".qorvane/loop.py", "default");
  const Path other = put_file(".qorvane/commands.py", "changed");
  // commands.py does not hold the default recorded for it, so the record grants it nothing.
  record_generated_files({{file, "default"}, {other, "default"}});
  EXPECT_EQ(is_execution_allowed(file).reason, "generated default");
  EXPECT_FALSE(is_execution_allowed(other).allowed);
  record_generated_files({{put_file(file, "edited"), "default"}});
  EXPECT_FALSE(is_execution_allowed(file).allowed);
  trust_executable_file(file);
  EXPECT_EQ(is_execution_allowed(file).reason, "approved file hash");
}

TEST(Trust, LinksNeverRunAndNeverGrant) {
  const Path real = put_file("real.py", "a");
  trust_executable_file(real);
  make_dirs(".qorvane");
  fs::create_symlink(real, ".qorvane/loop.py");
  EXPECT_FALSE(is_execution_allowed(".qorvane/loop.py").allowed);
  EXPECT_THROW(trust_project(project_status()), ValueError);

  const Path store = foundation::account_path(foundation::AccountPath::trust_file);
  rename_path(store, "moved.json");
  fs::create_symlink(absolute_path("moved.json"), store);
  EXPECT_FALSE(is_execution_allowed(real).allowed);
  trust_executable_file(real);
  // The linked store was ignored above; saving a new approval replaces the link with a real file.
  EXPECT_FALSE(is_link(store));
  EXPECT_TRUE(is_execution_allowed(real).allowed);
}

TEST(Trust, ConcurrentApprovalsAllHoldAndCoverRelatedFiles) {
  const Path entry = put_file("main.py", "a");
  const Path related = put_file("lib.py", "b");
  const auto status = [&](size_t i) { return extension_status("runtime", std::to_string(i), entry, {related}); };
  // These approvals share one store, so an update lost between threads would leave an entry
  // untrusted below.
  parallel_for("approver", 8, 4, [&](size_t i) { trust_extension(status(i)); });
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(status(i).trusted);
  remove_file(related);
  EXPECT_EQ(status(0).reason, "extension hash is not approved");
}

}  // namespace
}  // namespace qorvane::safety::trust
