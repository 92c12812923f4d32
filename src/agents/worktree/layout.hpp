#pragma once

#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// Where worktrees lie, and the records by which a later run finds the abandoned ones.
namespace qorvane::agents {

inline Path worktree_folder(const Path& root) { return root / ".qorvane/worktrees"; }
inline std::string branch_of(const Path& worktree) { return "qorvane/" + worktree.filename().string(); }
/// The worktrees directly in a repository, or in another worktree, by name.
std::vector<Path> worktrees_in(const Path& root);
/// The user's own checkout, however deeply `root` is nested in its worktrees.
Path outermost_root(const Path& root);

Path owner_file(const Path& worktree);
/// Names this process as the worktree's owner. Failure is ignored.
void write_owner_record(const Path& worktree);
/// Adds to the owner record the tree the worktree was seeded with, on top of the commit it started from, so that
/// a later run can save what the child changed and no more. Failure is ignored.
void note_seed_tree(const Path& worktree, const std::string& base_commit, const std::string& tree);
/// Whether the very process that wrote the record still runs: an id alone may have been reused.
bool owner_is_alive(const Json& record);

/// Remembers, for the account, that the repository has had a worktree. Failure is ignored.
void register_worktree_root(const Path& root);
void forget_worktree_root(const Path& root);
/// The registered roots that still exist; the others are forgotten.
std::vector<Path> known_worktree_roots();

}  // namespace qorvane::agents
