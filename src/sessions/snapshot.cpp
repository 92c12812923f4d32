#include "sessions/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>

#include "base/git.hpp"
#include "base/git_config.hpp"
#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"

namespace qorvane::sessions::snapshot {
namespace {

constexpr size_t kept_entries = 25;
constexpr Seconds git_timeout = 30s;

GitResult git(const Path& directory, Strings arguments, GitOptions options = {}) {
  options.timeout = git_timeout;
  return run_git(directory, std::move(arguments), std::move(options));
}

/// The full id; empty when git has no such commit.
std::string resolve_commit(const Path& root, const std::string& name) {
  return git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"}).line();
}

/// A run of git whose configuration changed as it ran: what it staged may hold a filter's output.
QORVANE_ERROR(UnsettledRun, SnapshotError);

/// The result of git when it succeeded. Throws SnapshotError with what git said.
GitResult succeeded(GitResult result) {
  if (result.unsettled) throw UnsettledRun(result.error);
  if (!result.ok) throw SnapshotError(result.error);
  return result;
}

/// Tries afresh while git's configuration changes under the runs, a few times.
constexpr int attempts = 3;

/// The input of a command that is given -z.
std::string as_records(const Strings& paths) {
  std::string input;
  for (const std::string& path : paths) input.append(path).push_back('\0');
  return input;
}

/// A copy of the user's index: it names the tracked files, ignored or not, and spares git the hashing of
/// the unchanged ones.
class ScratchIndex {
 public:
  explicit ScratchIndex(Path root) : root_(std::move(root)) {
    const Path own = absolute_path(git(root_, {"rev-parse", "--git-path", "index"}).line(), root_);
    if (!is_file(own)) return;
    // Git trusts an entry only when it is older than the index, so the copy must be no younger.
    const auto written = fs::last_write_time(own);
    write_bytes(file_, read_bytes(own), 0600);
    fs::last_write_time(file_, written);
    forget_assumptions();
  }

  /// The id of the working tree as it is now, with the files `forced` even if they are ignored. Throws
  /// SnapshotError.
  std::string write_tree(const Strings& forced) const {
    succeeded(run({"add", "-u"}));
    succeeded(run({"add", "-A", "--", ".", ":(exclude,glob)**/.qorvane/**"}));
    if (!forced.empty()) succeeded(run({"update-index", "--add", "-z", "--stdin"}, as_records(forced)));
    stage_unfiltered();
    return succeeded(run({"write-tree"})).line();
  }

  /// Writes those files of the commit into the working tree.
  GitResult check_out(const std::string& commit, const Strings& paths) const {
    const GitResult read = run({"read-tree", commit});
    return read.ok ? run({"checkout-index", "--force", "-z", "--stdin"}, as_records(paths)) : read;
  }

 private:
  GitResult run(Strings arguments, std::optional<std::string> input = {}) const {
    arguments.insert(arguments.begin(), {"-c", "core.sparseCheckout=false"});
    return git(root_, std::move(arguments), {.extra_env = {{"GIT_INDEX_FILE", file_}}, .input = std::move(input)});
  }

  bool update(const std::string& option, const Strings& paths) const {
    return paths.empty() || run({"update-index", option, "-z", "--stdin"}, as_records(paths)).ok;
  }

  /// The files whose filter attribute names a filter that the program's runs turn off: a checkpoint holds their
  /// bytes as they are. Git keeps the entry of a file that has not changed since the index saw it, and where the
  /// person's own git staged it, that entry holds the filter's output, which a restore would write back in place of
  /// the person's bytes. So these are hashed again, with no filter at all, whatever the configuration says by now.
  void stage_unfiltered() const {
    const auto configuration = git_configuration(root_, {{"GIT_INDEX_FILE", file_.native()}});
    if (configuration->foreign_filters.empty()) return;
    std::map<std::string, std::string> modes;  // of the regular files staged
    for (const std::string& entry : succeeded(run({"ls-files", "--stage", "-z"})).entries()) {
      const size_t tab = entry.find('\t');
      if (entry.starts_with("100") && tab != std::string::npos) modes[entry.substr(tab + 1)] = entry.substr(0, 6);
    }
    Strings paths;
    for (const auto& [path, mode] : modes) paths.push_back(path);
    const Strings attributes = succeeded(run({"check-attr", "-z", "--stdin", "filter"}, as_records(paths))).entries();
    Strings filtered;
    for (size_t i = 0; i + 2 < attributes.size(); i += 3) {
      if (configuration->foreign_filters.contains(attributes[i + 2])) filtered.push_back(attributes[i]);
    }
    constexpr size_t batch = 256;
    for (size_t from = 0; from < filtered.size(); from += batch) {
      stage_as_they_are(std::span(filtered).subspan(from, std::min(batch, filtered.size() - from)), modes);
    }
  }

  void stage_as_they_are(std::span<const std::string> paths, const std::map<std::string, std::string>& modes) const {
    Strings hashing{"hash-object", "-w", "--no-filters", "--"};
    hashing.insert(hashing.end(), paths.begin(), paths.end());
    const Strings ids = split_lines(succeeded(run(hashing)).out);
    if (ids.size() != paths.size()) throw SnapshotError("git hashed fewer files than it was given");
    std::string records;
    for (size_t i = 0; i < paths.size(); ++i) {
      records += fmt::format("{} {}\t{}", modes.at(paths[i]), ids[i], paths[i]);
      records.push_back('\0');
    }
    succeeded(run({"update-index", "-z", "--index-info"}, records));
  }

  /// A file that git was told not to look at would be saved as it was staged, and its edits lost by a restore.
  void forget_assumptions() const {
    Strings assumed;
    Strings skipped;
    for (const std::string& entry : run({"ls-files", "-v", "-z"}).entries()) {
      const std::string path = entry.substr(2);
      if (starts_with_any(entry, {"h", "s"})) assumed.push_back(path);
      if (starts_with_any(entry, {"S", "s"}) && entry_exists(root_ / path)) skipped.push_back(path);
    }
    if (!update("--no-assume-unchanged", assumed) || !update("--no-skip-worktree", skipped)) {
      throw Error("the index could not be copied");
    }
  }

  Path root_;
  Path directory_ = make_temp_dir("qorvane_snap_");
  Path file_ = directory_ / "snapshot.idx";
  ScopeExit cleanup_{[this] { remove_tree(directory_); }};
};

/// Throws SnapshotError, also for a repository that spans the whole home directory.
std::string present_tree(const Path& root, const Strings& forced = {}) {
  if (real_path(root) == real_path(user_home())) throw SnapshotError("the repository spans the home directory");
  try {
    for (int attempt = 1;; ++attempt) {
      try {
        return ScratchIndex(root).write_tree(forced);
      } catch (const UnsettledRun&) {
        if (attempt == attempts) throw;
      }
    }
  } catch (const SnapshotError&) {
    throw;
  } catch (const std::exception& error) {
    throw SnapshotError(error.what());
  }
}

/// Throws SnapshotError.
std::string commit_tree(const Path& root, const std::string& tree, const std::string& label) {
  Strings command{"commit-tree", "--no-gpg-sign", tree, "-m",
                  label.empty() ? "qorvane snapshot" : "qorvane snapshot: " + label};
  if (const std::string head = resolve_commit(root, "HEAD"); !head.empty()) command.insert(command.end(), {"-p", head});
  if (std::string sha = git(root, command).line(); !sha.empty()) return sha;
  // Git refuses to commit for a user who has not told it a name.
  const env::Map stand_in{{"GIT_AUTHOR_NAME", "qorvane"},
                          {"GIT_AUTHOR_EMAIL", "qorvane@localhost"},
                          {"GIT_COMMITTER_NAME", "qorvane"},
                          {"GIT_COMMITTER_EMAIL", "qorvane@localhost"}};
  return succeeded(git(root, command, {.extra_env = stand_in})).line();
}

Path index_file() { return foundation::account_path(foundation::AccountPath::home) / "checkpoints.json"; }

void record(const Path& root, const Checkpoint& checkpoint) {
  foundation::ensure_home();
  const ScopeExit lock = foundation::guard(index_file().native() + ".lock");
  Json index = foundation::load_json(index_file());
  Json::Array& entries = index.slot(root.native()).mutable_items();
  entries.push_back(Json::object({{"sha", checkpoint.sha}, {"label", checkpoint.label}, {"ts", checkpoint.ts}}));
  keep_last(entries, kept_entries);
  foundation::save_json_atomic(index_file(), index, {.mode = 0600});
}

Checkpoint save_tree(const Path& root, const std::string& tree, const std::string& label) {
  Checkpoint checkpoint{commit_tree(root, tree, label), label, unix_time()};
  best_effort("record a checkpoint", [&] { record(root, checkpoint); });
  return checkpoint;
}

std::vector<Checkpoint> recorded(const Path& root) {
  const Json index = foundation::load_json(index_file());
  std::vector<Checkpoint> entries;
  for (const Json& entry : index[root.native()].items()) {
    entries.push_back(
        {entry["sha"].str(), entry["label"].str(), entry["ts"].as_double(), entry["turn_ended"].as_double()});
  }
  return entries;
}

std::string given_or_latest(const Path& root, const std::string& sha) {
  if (!sha.empty()) return sha;
  const auto entries = recorded(root);
  return entries.empty() ? "" : entries.back().sha;
}

/// The files of `commit` that `tree` lacks or holds otherwise. The journal and the open database are never
/// rolled back, even where somebody has committed them. Throws Error.
Strings files_to_restore(const Path& root, const std::string& tree, const std::string& commit) {
  const GitResult differing =
      git(root, {"diff-tree", "-r", "-z", "--name-only", "--no-renames", "--diff-filter=d", "--ignore-submodules", tree,
                 commit, "--", ".", ":(exclude,glob)**/.qorvane/events.jsonl*", ":(exclude,glob)**/.qorvane/*.db*"});
  if (!differing.ok) throw Error(differing.error);
  return differing.entries();
}

bool is_real_dir(const Path& path) { return is_dir(path) && !is_link(path); }

/// Throws Error when writing `file` would delete something newer: a directory of that name, or a file that
/// has the name of one of its directories.
void require_room_for(const Path& root, const Path& file) {
  Path obstacle = is_real_dir(root / file) && !list_dir(root / file).empty() ? file : Path();
  for (Path above = file.parent_path(); !above.empty(); above = above.parent_path()) {
    if (entry_exists(root / above) && !is_real_dir(root / above)) obstacle = above;
  }
  if (obstacle.empty()) return;
  throw Error(fmt::format("{} would have to be deleted, so nothing was changed; move it away and try again",
                          quote_literal(decode_lossy(obstacle.native()))));
}

/// Checkpoints everything that it overwrites, and touches no file that is already right. Throws Error.
void roll_back_to(const Path& root, const std::string& commit) {
  const auto unsaved = [](const SnapshotError& error) {
    return Error(
        fmt::format("the current state could not be checkpointed first ({}), so nothing was changed", error.what()));
  };
  std::string tree;
  try {
    tree = present_tree(root);
  } catch (const SnapshotError& error) {
    throw unsaved(error);
  }
  const Strings files = files_to_restore(root, tree, commit);
  Strings overwritten;  // some may have become ignored since, and are then not in `tree`
  for (const std::string& file : files) {
    require_room_for(root, file);
    if (entry_exists(root / file) && !is_real_dir(root / file)) overwritten.push_back(file);
  }
  try {
    save_tree(root, present_tree(root, overwritten), "pre-undo auto");
  } catch (const SnapshotError& error) {
    throw unsaved(error);
  }
  GitResult written = ScratchIndex(root).check_out(commit, files);
  for (int attempt = 1; written.unsettled && attempt < attempts; ++attempt)
    written = ScratchIndex(root).check_out(commit, files);
  if (!written.ok) throw Error(written.error);
}

}  // namespace

Checkpoint create(const Path& cwd, const std::string& label) {
  const std::optional<Path> root = repo_root(cwd);
  if (!root) throw SnapshotError("not a git repository");
  return save_tree(*root, present_tree(*root), label);
}

std::vector<Checkpoint> list_for(const Path& cwd) { return recorded(repo_root(cwd).value_or(Path())); }

void note_turn_ended(const Path& cwd, const std::string& sha) {
  const auto root = repo_root(cwd);
  if (!root || sha.empty()) return;
  const ScopeExit lock = foundation::guard(index_file().native() + ".lock");
  Json index = foundation::load_json(index_file());
  for (Json& entry : index.slot(root->native()).mutable_items()) {
    if (entry["sha"] == sha) entry.set("turn_ended", unix_time());
  }
  foundation::save_json_atomic(index_file(), index, {.mode = 0600});
}

Outcome restore(const Path& cwd, const std::string& sha) {
  const Path root = repo_root(cwd).value_or(Path());
  if (root.empty()) return Outcome::failure("not a git repository");
  const std::string wanted = given_or_latest(root, sha);
  if (wanted.empty()) return Outcome::failure("no checkpoints for this repository");
  const std::string shown = first_chars(wanted, 10);
  const std::string commit = resolve_commit(root, wanted);
  if (commit.empty()) return Outcome::failure(fmt::format("checkpoint {} no longer exists (git gc?)", shown));
  try {
    roll_back_to(root, commit);
  } catch (const std::exception& error) {
    return Outcome::failure(fmt::format("restore failed: {}", error.what()));
  }
  return Outcome::success("restored working tree to checkpoint " + shown);
}

Changes changed_since(const Path& cwd, const std::string& sha, size_t max_files) {
  const Path root = repo_root(cwd).value_or(Path());
  const std::string commit = root.empty() ? "" : resolve_commit(root, given_or_latest(root, sha));
  std::string tree;
  if (!commit.empty()) best_effort("read the present tree", [&] { tree = present_tree(root); });
  if (tree.empty()) return {};
  Changes changes;
  const Strings fields = git(root, {"diff-tree", "-r", "-z", "--name-status", "--no-renames", commit, tree}).entries();
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    Strings& list = fields[i] == "A" ? changes.added : fields[i] == "D" ? changes.deleted : changes.modified;
    list.push_back(decode_lossy(fields[i + 1]));
  }
  for (Strings* list : {&changes.added, &changes.modified, &changes.deleted}) {
    std::ranges::sort(*list);
    changes.truncated |= list->size() > max_files;
    keep_first(*list, max_files);
  }
  return changes;
}

Strings changed_after_its_turn(const Path& cwd, const Checkpoint& checkpoint) {
  const auto root = repo_root(cwd);
  if (!root || checkpoint.turn_ended <= 0) return {};
  Strings later;
  for (const std::string& path : changed_since(cwd, checkpoint.sha).modified) {
    const auto stamp = file_stamp(*root / path);
    if (stamp && stamp->mtime() > checkpoint.turn_ended) later.push_back(path);
  }
  return later;
}

}  // namespace qorvane::sessions::snapshot
