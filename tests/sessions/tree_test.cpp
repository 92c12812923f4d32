/*
 * Covers how saved sessions relate as parents and forks, and what deletion does to such a family.
 * The first tests draw a tree from records made in memory, while the Deletion tests save a root,
 * its fork and a fork of that fork, with an unrelated session beside them. Deleted ids are
 * remembered in a list, which later saves consult.
 */
#include "fixture.hpp"
#include "sessions/catalog.hpp"
#include "sessions/deletion.hpp"
#include "sessions/fork_tree.hpp"
#include "sessions/lifecycle.hpp"
#include "tools/coordination/leases.hpp"

namespace qorvane::sessions {
namespace {

SavedSession record(const char* id, const char* kind, const char* session, const char* parent = "",
                    const Strings& lineage = {}) {
  // A braced list is evaluated from left to right, so the record written first in a test is the
  // newest.
  static double clock = 1000;  // each is older than the one before
  return SavedSession(Json::object({{"id", id},
                                    {"kind", kind},
                                    {"session_id", session},
                                    {"parent_session_id", parent},
                                    {"fork_lineage", lineage},
                                    {"timestamp", clock--}}));
}

Strings drawn(const std::vector<SavedSession>& choices) {
  Strings lines;
  for (const TreeRow& row : build_fork_tree_rows(choices)) lines.push_back(row.prefix + row.record["id"].str());
  return lines;
}

TEST(ForkTree, ShowsEachSessionOnceUnderItsParent) {
  // A's tree comes before D, although A is older, and holds E, the newest record. A0 is an older
  // record of session a and gets no row, while the fork B0 shares its session with B and is drawn
  // below it.
  EXPECT_EQ(drawn({record("E", "fork", "e", "b"), record("D", "autosave", "d"), record("B", "autosave", "b", "a"),
                   record("C", "fork", "c", "a"), record("B0", "fork", "b", "a"), record("A", "autosave", "a"),
                   record("A0", "checkpoint", "a")}),
            (Strings{"A", "├─ B", "│  ├─ B0", "│  └─ E", "└─ C", "D"}));
}

TEST(ForkTree, CopesWithCyclesOrphansAndLegacyForks) {
  // X and Y name each other as parent; the newer one becomes the root, so both are drawn once. O's
  // parent is not among the records, so O is a root too.
  EXPECT_EQ(
      drawn({record("X", "autosave", "x", "y"), record("Y", "autosave", "y", "x"), record("O", "fork", "o", "gone")}),
      (Strings{"X", "└─ Y", "O"}));
  // These forks bear their parent's session id, so the lineage places them: {p} goes under S, and
  // {p, q} under {p}.
  EXPECT_EQ(drawn({record("inner", "fork", "s", "s", {"p", "q"}), record("outer", "fork", "s", "s", {"p"}),
                   record("S", "autosave", "s")}),
            (Strings{"S", "└─ outer", "   └─ inner"}));
}

class Deletion : public testing::Test {
 protected:
  void SetUp() override {
    save_resume_state(talk("bystander"), here());
    save_resume_state(root, here());
    // The root has a live record but no lease, so it does not count as open and can be deleted.
    create_session(here(), root);
    child = save_fork_state(root, here(), {"a", {"a"}})->identity();
    grandchild = save_fork_state(talk(child), here(), {"b", {"a", "b"}})->identity();
  }

  void delete_root() const { delete_resume_state(cwd, *load_resume_state(here(), "root"), DeleteScope::tree); }
  static size_t listed() { return list_resume_states(here()).size(); }

  const std::string cwd = here().cwd;
  const Conversation root = talk("root");
  std::string child;
  std::string grandchild;
};

TEST_F(Deletion, TakesTheWholeTreeForGood) {
  delete_root();
  EXPECT_TRUE(is_deleted(cwd, grandchild));
  EXPECT_FALSE(is_deleted(cwd, "bystander"));
  // A conversation may still be in memory after its deletion. Saving it again must write nothing,
  // which leaves the bystander's file as the one found.
  save_resume_state(root, here());
  create_session(here(), root);
  EXPECT_FALSE(save_resume_checkpoint(root, here()));
  EXPECT_FALSE(save_fork_state(root, here(), {"c", {"c"}}));
  EXPECT_EQ(find_saved_files(here()).size(), 1);
  EXPECT_TRUE(find_files(here(), FileKind::live).empty());
}

TEST_F(Deletion, OfOneSnapshotLeavesItsSession) {
  const auto checkpoint = save_resume_checkpoint(root, here());
  // The autosave now differs from the checkpoint, so root stays listed without it and the count
  // remains four.
  root.history->append_user("and more");
  save_resume_state(root, here());
  delete_resume_state(cwd, *checkpoint, DeleteScope::record);
  EXPECT_TRUE(find_files(here(), FileKind::checkpoint).empty());
  EXPECT_EQ(listed(), 4);
}

TEST_F(Deletion, IsRefusedWhileADescendantIsOpen) {
  // One leased descendant blocks the deletion of the whole tree, and nothing may be removed before
  // that is known.
  ASSERT_TRUE(tools::acquire_session_lease(cwd, grandchild).ok);
  EXPECT_THROW(delete_root(), Error);
  EXPECT_EQ(listed(), 4);
}

TEST_F(Deletion, FailsRatherThanReplaceAnUnreadableList) {
  const Path list = directory_file(cwd, "_deleted.json");
  // A link to itself cannot be opened. Taking that for an empty list and writing a new one would
  // lose the ids recorded before.
  fs::create_symlink(list, list);
  EXPECT_THROW(delete_root(), OsError);
  EXPECT_TRUE(is_link(list));
  EXPECT_EQ(listed(), 4);
}

TEST_F(Deletion, RetiresExpiredFilesInTwoSteps) {
  const Path expired = session_file(here(), FileKind::autosave, "bystander");
  backdate(expired, 9 * 24h);
  // Deleting another session's tree also moves the expired bystander file aside. It is purged for
  // good only after a further wait, here eight days.
  delete_root();
  EXPECT_FALSE(path_exists(expired));
  EXPECT_EQ(purge_recycled_session_files(), 0);
  advance_clock(8 * 24h);
  EXPECT_EQ(purge_recycled_session_files(), 1);
}

}  // namespace
}  // namespace qorvane::sessions
