#include "agents/worktree/sweep.hpp"

#include <unistd.h>

#include <set>

#include "agents/worktree/layout.hpp"
#include "agents/worktree/worktree.hpp"
#include "base/clock.hpp"
#include "base/scope.hpp"
#include "foundation/json_store.hpp"

namespace qorvane::agents {
namespace {

constexpr size_t archives_kept = 50;
constexpr Seconds archive_timeout = 120s;
/// An orphan younger than this is saved as a patch, once, but left in place.
constexpr Seconds orphan_grace = 6h;

/// The checkout around a directory, found without running git.
std::optional<Path> enclosing_checkout(const Path& directory) {
  for (Path at = real_path(directory);; at = at.parent_path()) {
    if (entry_exists(at / ".git")) return at;
    if (!at.has_relative_path()) return std::nullopt;
  }
}

std::set<Path> working_directories() {
  std::set<Path> directories;
  std::error_code unreadable;
  for (const Path& process : list_dir("/proc")) {
    if (is_digits(process.filename().native())) directories.insert(fs::read_symlink(process / "cwd", unreadable));
  }
  return directories;
}

std::string git_output(const Path& worktree, const Strings& arguments, const env::Map& extra_env = {}) {
  GitResult result = run_git(worktree, arguments, {.timeout = archive_timeout, .extra_env = extra_env});
  if (!result.ok) throw WorktreeError(fmt::format("git {} failed: {}", arguments.front(), result.error));
  return std::move(result.out);
}

/// What the child changed since it started, or since its last commit: the worktree was seeded with the parent's
/// uncommitted work, which is no part of it.
std::string changes_since(const Path& worktree, const Json& owner) {
  const std::string head = trim(git_output(worktree, {"rev-parse", "HEAD"}));
  const std::string seed = owner["seed_tree"].str();
  const bool seeded =
      !seed.empty() && owner["base_commit"].str() == head && run_git(worktree, {"cat-file", "-e", seed + "^{tree}"}).ok;
  return seeded ? seed : "HEAD";
}

/// New files included. They are staged in an index of our own, which leaves the worktree as it is.
std::string uncommitted_changes(const Path& worktree, const Json& owner) {
  const Path scratch = make_temp_dir("qorvane-archive");
  const ScopeExit tidy([&] { remove_tree(scratch); });
  const env::Map index{{"GIT_INDEX_FILE", scratch / "index"}};
  git_output(worktree, {"read-tree", "HEAD"}, index);
  git_output(worktree, {"add", "--all"}, index);
  return git_output(
      worktree,
      {"diff-index", "--cached", "--patch", "--binary", changes_since(worktree, owner), "--", ":!.qorvane/worktrees"},
      index);
}

class Sweep {
 public:
  /// Returns the errors met.
  Strings sweep_repository(const Path& root) {
    const size_t archived = result.archived.size() + result.reaped.size();
    sweep(root);
    if (result.archived.size() + result.reaped.size() > archived) {
      run_git(root, {"worktree", "prune"});
      prune_archives(root);
    }
    return std::exchange(errors_, {});
  }

  SweepResult result;

 private:
  /// A nested worktree's patches go to the user's own checkout: the one around it may be deleted next.
  static Path archive_folder(const Path& root) { return worktree_folder(outermost_root(root)) / ".reaped"; }

  static Path archive_file(const Path& root, const Path& worktree, std::string_view extension) {
    return archive_folder(root) / (worktree.filename() += extension);
  }

  static void prune_archives(const Path& root) {
    std::vector<Path> files = list_dir(archive_folder(root));
    std::ranges::sort(files, std::greater(),
                      [](const Path& file) { return file_stamp(file).value_or(FileStamp{}).mtime_ns; });
    for (size_t i = archives_kept; i < files.size(); ++i) remove_file(files[i]);
  }

  /// True when nothing is left in `root`.
  bool sweep(const Path& root) {
    bool emptied = true;
    for (const Path& worktree : worktrees_in(root)) {
      if (!visited_.insert(worktree).second) {
        emptied = false;
        continue;
      }
      bool reaped = false;
      try {
        reaped = reap(root, worktree);
      } catch (const std::exception& error) {
        errors_.push_back(fmt::format("kept {}: {}", worktree.filename().native(), error.what()));
      }
      (reaped ? result.reaped : result.kept).push_back(worktree);
      emptied &= reaped;
    }
    return emptied;
  }

  bool reap(const Path& root, const Path& worktree) {
    const bool holds_others = !sweep(worktree);
    const auto birth = birth_of_orphan(worktree);
    if (!birth) return false;
    const bool due = !holds_others && unix_time() - *birth >= orphan_grace.count();
    if (due) {
      archive(root, worktree);
      remove_worktree({.path = worktree, .branch = branch_of(worktree), .repo_root = root});
    } else if (Json owner = foundation::load_json(owner_file(worktree)); owner.is_object() && !owner.has("archived")) {
      archive(root, worktree);
      write_atomic(owner_file(worktree), owner.set("archived", true).dump(), {.sync = false});
    }
    return due;
  }

  /// When the worktree was made; no value while somebody may be using it.
  std::optional<double> birth_of_orphan(const Path& worktree) {
    if (const Json owner = foundation::load_json(owner_file(worktree)); owner.is_object()) {
      if (owner["pid"].to_int() == getpid() || owner_is_alive(owner)) return std::nullopt;
      return owner["started"].to_double().value_or(0);
    }
    if (!in_use_) in_use_ = working_directories();
    const auto stamp = file_stamp(worktree);
    if (!stamp || in_use_->empty() || in_use_->contains(real_path(worktree))) return std::nullopt;
    return stamp->mtime();
  }

  /// Throws unless all the work is on disk.
  void archive(const Path& root, const Path& worktree) {
    if (list_dir(worktree).empty()) return;
    // Without its `.git`, git would answer for the repository around the directory.
    if (!entry_exists(worktree / ".git")) throw WorktreeError("it is no longer a git worktree");
    const auto save = [&](std::string_view extension, const std::string& patch) {
      if (is_blank(patch)) return;
      make_dirs(archive_folder(root));
      write_atomic(archive_file(root, worktree, extension), patch);
      result.archived.push_back(archive_file(root, worktree, extension));
    };
    save(".diff", uncommitted_changes(worktree, foundation::load_json(owner_file(worktree))));
    const std::string head = trim(git_output(root, {"rev-parse", "HEAD"}));
    save(".patch", git_output(worktree, {"format-patch", "--stdout", "--binary", head + "..HEAD"}));
  }

  std::optional<std::set<Path>> in_use_;
  std::set<Path> visited_;  ///< a nested worktree is reached through its own root too
  Strings errors_;
};

}  // namespace

SweepResult reap_all_worktree_roots(const Path& base_cwd) {
  std::vector<Path> roots = known_worktree_roots();
  if (const auto own = enclosing_checkout(base_cwd); own && !has_item(roots, *own)) roots.push_back(*own);

  Sweep sweep;
  Strings errors;
  for (const Path& root : roots) {
    if (!is_dir(worktree_folder(root))) {
      forget_worktree_root(root);
      continue;
    }
    sweep.result.roots.push_back(root);
    for (const std::string& error : sweep.sweep_repository(root))
      errors.push_back(fmt::format("{}: {}", root.native(), error));
  }
  sweep.result.error = join(errors, "; ");
  return sweep.result;
}

}  // namespace qorvane::agents
