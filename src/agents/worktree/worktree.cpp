#include "agents/worktree/worktree.hpp"

#include <sys/stat.h>

#include <thread>

#include "agents/worktree/layout.hpp"
#include "base/file_hash.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/scope.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "safety/policy.hpp"
#include "safety/private_files.hpp"

namespace qorvane::agents {
namespace {

namespace private_files = safety::private_files;

/// What stands at a path: a digest of the content, a link's target, or one of the two below.
using Fingerprint = std::string;
constexpr std::string_view absent;
constexpr std::string_view unreadable = "?";
constexpr std::string_view link_prefix = "link:";

/// Nested worktrees share the lock of their repository, as they share its git directory.
std::unique_lock<std::mutex> lock_repository(const Path& root) {
  static Locked<std::map<Path, std::mutex>> locks;
  std::mutex& mutex = (*locks.lock())[outermost_root(root)];
  return std::unique_lock(mutex);
}

bool is_relevant(std::string_view path) {
  return path != ".qorvane" && (!path.starts_with(".qorvane/") || path.starts_with(".qorvane/contract/"));
}

/// A directory counts as absent: it is a submodule, or its files are listed on their own.
Fingerprint fingerprint(const Path& path) {
  struct stat status{};
  if (lstat(path.c_str(), &status) != 0) return Fingerprint(errno == ENOENT || errno == ENOTDIR ? absent : unreadable);
  if (S_ISDIR(status.st_mode)) return Fingerprint(absent);
  std::error_code ignored;
  if (S_ISLNK(status.st_mode)) return Fingerprint(link_prefix) + fs::read_symlink(path, ignored).native();
  return sha256_file_hex(path).value_or(Fingerprint(unreadable));
}

std::vector<Fingerprint> fingerprints(const Path& tree, const Strings& paths) {
  std::vector<Fingerprint> found(paths.size());
  parallel_for("worktree-hash", paths.size(), std::clamp(std::thread::hardware_concurrency(), 1U, 8U),
               [&](size_t i) { found[i] = fingerprint(tree / paths[i]); });
  return found;
}

/// The tracked files and those that git does not ignore. Throws WorktreeError.
Strings relevant_files(const Path& tree) {
  // Without its `.git`, git would answer for the repository around the directory.
  if (!entry_exists(tree / ".git")) throw WorktreeError("the worktree is gone");
  const GitResult listed = run_git(tree, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!listed.ok) throw WorktreeError("cannot list the worktree's files: " + listed.error);
  Strings paths = listed.entries();
  std::erase_if(paths, [](const std::string& path) { return !is_relevant(path); });
  return paths;
}

/// Replaces `to` in one step by the file, with its permissions and time, or by the link. Throws.
void copy_entry(const Path& from, const Path& to) {
  make_dirs(to.parent_path());
  const Path staged = to.parent_path() / fmt::format(".qorvane-{}.tmp", random_hex(12));
  const ScopeExit tidy([&] { remove_file(staged); });
  if (is_link(from)) {
    fs::copy_symlink(from, staged);
  } else {
    fs::copy_file(from, staged);
    fs::last_write_time(staged, fs::last_write_time(from));
  }
  rename_path(staged, to);
}

/// A link to a file is seeded as that file, because its target may lie outside the repository.
Path content_of(const Path& path) { return is_file(path) ? real_path(path) : path; }

void seed(const Path& root, const Path& worktree) {
  // Without rename detection, a staged rename reads as its deletion and its addition.
  const GitResult status = run_git(root, {"status", "--porcelain=v1", "-z", "--no-renames", "--untracked-files=all"});
  for (const std::string& entry : status.entries()) {
    const std::string path = entry.substr(std::min<size_t>(3, entry.size()));
    // A copy of a private file could be read under another name: a link's, or the patch of an orphan.
    if (!is_relevant(path) || !private_files::allowed(root / path, private_files::Operation::read)) continue;
    if (!is_file(root / path) && !is_link(root / path)) {
      remove_file(worktree / path);
    } else {
      best_effort([&] { copy_entry(content_of(root / path), worktree / path); });
    }
  }
}

/// The tree of the worktree as seeded, staged in a copy of its index, which leaves the worktree's own as it is.
std::optional<std::string> seeded_tree(const Path& worktree) {
  const GitResult index = run_git(worktree, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!index.ok) return std::nullopt;
  const Path scratch = make_temp_dir("qorvane-seed");
  const ScopeExit tidy([&] { remove_tree(scratch); });
  const env::Map own_index{{"GIT_INDEX_FILE", scratch / "index"}};
  std::error_code failed;
  fs::copy_file(index.line(), scratch / "index", failed);
  if (failed || !run_git(worktree, {"add", "--all"}, {.extra_env = own_index}).ok) return std::nullopt;
  const GitResult tree = run_git(worktree, {"write-tree"}, {.extra_env = own_index});
  return tree.ok ? std::optional(tree.line()) : std::nullopt;
}

std::string slug_of(std::string_view label) {
  std::u32string slug = to_utf32(first_chars(label, 40));
  std::ranges::replace_if(slug, [](char32_t c) { return !is_alnum(c) && c != '_'; }, U'-');
  return or_default(to_utf8(slug), "agent");
}

bool may_write(const Path& path, const Path& root) {
  bool allowed = false;
  best_effort([&] { allowed = !safety::evaluate_file_write(path, {.cwd = root}).denied(); });
  return allowed;
}

/// False for a conflict.
bool apply_change(const Path& source, const Path& target, std::string_view baseline, std::string_view changed) {
  const Path seeded_from = baseline.starts_with(link_prefix) ? target : content_of(target);
  if (changed == unreadable || baseline == unreadable || fingerprint(seeded_from) != baseline) return false;
  if (changed == absent) return remove_file(target);
  return best_effort([&] { copy_entry(source, is_link(source) ? target : seeded_from); });
}

void merge_files(const WorktreeInfo& info, MergeResult& result) {
  std::map<std::string, Fingerprint> baseline = info.baseline_hashes;
  for (std::string& path : relevant_files(info.path)) baseline.try_emplace(std::move(path));
  Strings paths;
  for (const auto& entry : baseline) paths.push_back(entry.first);
  const std::vector<Fingerprint> now = fingerprints(info.path, paths);

  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (path.ends_with('/')) {
      // A repository that the child made. It cannot be copied by file, and must not be lost.
      result.conflicts.push_back(path);
    } else if (now[i] == baseline[path]) {
      continue;
    } else if (!may_write(info.repo_root / path, info.repo_root)) {
      result.blocked.push_back(path);
    } else {
      const bool applied = apply_change(info.path / path, info.repo_root / path, baseline[path], now[i]);
      (applied ? result.applied : result.conflicts).push_back(path);
    }
  }
}

WorktreeInfo check_out(const Path& root, std::string_view label) {
  const GitResult head = run_git(root, {"rev-parse", "HEAD"});
  if (!head.ok) throw WorktreeError("cannot resolve HEAD: " + head.error);
  const Path path = worktree_folder(root) / fmt::format("{}-{}", slug_of(label), random_hex(8));
  const WorktreeInfo info{.path = path, .branch = branch_of(path), .repo_root = root, .base_commit = head.line()};

  const auto lock = lock_repository(root);
  const GitResult added =
      run_git(root, {"worktree", "add", "-b", info.branch, path, info.base_commit}, {.timeout = 90s});
  if (!added.ok) {
    run_git(root, {"branch", "-D", info.branch});
    throw WorktreeError("git worktree add failed: " + added.error);
  }
  write_owner_record(path);
  register_worktree_root(root);
  seed(root, path);
  if (const auto tree = seeded_tree(path)) note_seed_tree(path, info.base_commit, *tree);
  return info;
}

}  // namespace

WorktreeInfo create_isolated_worktree(const Path& base_cwd, std::string_view label) {
  const auto root = repo_root(base_cwd);
  if (!root) throw WorktreeError(fmt::format("{} is not inside a git repository", base_cwd.native()));
  WorktreeInfo info = check_out(*root, label);
  ScopeExit undo([&] { remove_worktree(info); });
  const Strings paths = relevant_files(info.path);
  std::vector<Fingerprint> found = fingerprints(info.path, paths);
  for (size_t i = 0; i < paths.size(); ++i) info.baseline_hashes.emplace(paths[i], std::move(found[i]));
  undo.dismiss();
  return info;
}

MergeResult merge_worktree_back(const WorktreeInfo& info) {
  const auto lock = lock_repository(info.repo_root);
  MergeResult result;
  try {
    merge_files(info, result);
  } catch (const std::exception& error) {
    result.error = error.what();
  }
  return result;
}

std::optional<Path> merged_place(const WorktreeInfo& info, const MergeResult& merged, const Path& file) {
  Path path = absolute_path(file, info.path);
  if (!is_within(path, info.path)) return path;
  const std::string relative = relative_path(path, info.path).native();
  Path target = info.repo_root / relative;
  if (has_item(merged.applied, relative)) return target;
  if (has_item(merged.conflicts, relative) || has_item(merged.blocked, relative)) return std::nullopt;
  const Fingerprint here = fingerprint(path);
  if (here == absent || here == unreadable || fingerprint(target) != here) return std::nullopt;
  return target;
}

bool remove_worktree(const WorktreeInfo& info) {
  const auto lock = lock_repository(info.repo_root);
  const bool removed = run_git(info.repo_root, {"worktree", "remove", "--force", info.path}).ok;
  if (!removed) {
    remove_tree(info.path);
    run_git(info.repo_root, {"worktree", "prune"});
  }
  run_git(info.repo_root, {"branch", "-D", info.branch});
  remove_file(owner_file(info.path));
  return removed;
}

}  // namespace qorvane::agents
