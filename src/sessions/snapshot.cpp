#include "sessions/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"

namespace qorvane::sessions::snapshot {
namespace {

constexpr size_t kept_entries = 25;

struct GitResult {
  bool ok = false;
  std::string out;
  std::string err;

  /// The trimmed output of a command that succeeded.
  std::string value() const { return ok ? trim(out) : ""; }
  /// The records of an output that was asked for with -z.
  Strings records() const { return ok && !out.empty() ? split(remove_suffix(out, {"\0", 1}), {"\0", 1}) : Strings(); }
};

GitResult git(const Path& directory, Strings arguments, RunOptions options = {}) {
  arguments.insert(arguments.begin(), "git");
  options.cwd = directory;
  options.timeout = 30s;
  RunResult run = run_process(arguments, options);
  return {run.ok(), std::move(run.out), trim(decode_lossy(run.err))};
}

/// Empty outside a repository.
Path repo_root(const Path& cwd) { return git(cwd, {"rev-parse", "--show-toplevel"}).value(); }

/// The full id; empty when git has no such commit.
std::string resolve_commit(const Path& root, const std::string& name) {
  return git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"}).value();
}

/// A copy of the user's index: it names the tracked files, ignored or not, and spares git the hashing of
/// the unchanged ones.
class ScratchIndex {
 public:
  explicit ScratchIndex(Path root) : root_(std::move(root)) {
    const Path own = absolute_path(git(root_, {"rev-parse", "--git-path", "index"}).value(), root_);
    if (!is_file(own)) return;
    // Git trusts an entry only when it is older than the index, so the copy must be no younger.
    const auto written = fs::last_write_time(own);
    write_bytes(file_, read_bytes(own), 0600);
    fs::last_write_time(file_, written);
    forget_assumptions();
  }

  /// The id of the working tree as it is now; empty on failure.
  std::string write_tree() const {
    const bool added = run({"add", "-u"}).ok && run({"add", "-A", "--", ".", ":(exclude,glob)**/.qorvane/**"}).ok;
    return added ? run({"write-tree"}).value() : "";
  }

 private:
  GitResult run(Strings arguments, std::optional<std::string> input = {}) const {
    return git(root_, std::move(arguments), {.extra_env = {{"GIT_INDEX_FILE", file_}}, .input = std::move(input)});
  }

  /// A file that is assumed unchanged would be saved as it was staged, and its edits lost by a restore.
  void forget_assumptions() const {
    std::string paths;
    for (const std::string& entry : run({"ls-files", "-v", "-z"}).records()) {
      if (entry.starts_with("h ")) paths.append(entry, 2).push_back('\0');
    }
    if (!paths.empty()) run({"update-index", "--no-assume-unchanged", "-z", "--stdin"}, paths);
  }

  Path root_;
  Path directory_ = make_temp_dir("qorvane_snap_");
  Path file_ = directory_ / "snapshot.idx";
  ScopeExit cleanup_{[this] { remove_tree(directory_); }};
};

/// Empty on failure, and for a repository that spans the whole home directory.
std::string present_tree(const Path& root) {
  std::string tree;
  if (real_path(root) != real_path(user_home())) best_effort([&] { tree = ScratchIndex(root).write_tree(); });
  return tree;
}

std::string commit_tree(const Path& root, const std::string& tree, const std::string& label) {
  Strings command{"commit-tree", "--no-gpg-sign", tree, "-m",
                  label.empty() ? "qorvane snapshot" : "qorvane snapshot: " + label};
  if (const std::string head = resolve_commit(root, "HEAD"); !head.empty()) command.insert(command.end(), {"-p", head});
  if (std::string sha = git(root, command).value(); !sha.empty()) return sha;
  // Git refuses to commit for a user who has not told it a name.
  const env::Map stand_in{{"GIT_AUTHOR_NAME", "qorvane"},
                          {"GIT_AUTHOR_EMAIL", "qorvane@localhost"},
                          {"GIT_COMMITTER_NAME", "qorvane"},
                          {"GIT_COMMITTER_EMAIL", "qorvane@localhost"}};
  return git(root, command, {.extra_env = stand_in}).value();
}

Path index_file() { return foundation::account_path(foundation::AccountPath::home) / "checkpoints.json"; }

void record(const Path& root, const Checkpoint& checkpoint) {
  foundation::ensure_home();
  const ScopeExit lock = foundation::guard(index_file().native() + ".lock");
  Json index = foundation::load_json(index_file());
  Json::Array& entries = index.slot(root.native()).mutable_items();
  entries.push_back(Json::object({{"sha", checkpoint.sha}, {"label", checkpoint.label}, {"ts", checkpoint.ts}}));
  if (entries.size() > kept_entries) entries.erase(entries.begin(), entries.end() - kept_entries);
  foundation::save_json_atomic(index_file(), index, {.mode = 0600});
}

std::optional<Checkpoint> create_in(const Path& root, const std::string& label) {
  const std::string tree = present_tree(root);
  const Checkpoint checkpoint{tree.empty() ? "" : commit_tree(root, tree, label), label, unix_time()};
  if (checkpoint.sha.empty()) return std::nullopt;
  best_effort([&] { record(root, checkpoint); });
  return checkpoint;
}

std::vector<Checkpoint> recorded(const Path& root) {
  const Json index = foundation::load_json(index_file());
  std::vector<Checkpoint> entries;
  for (const Json& entry : index[root.native()].items()) {
    entries.push_back({entry["sha"].str(), entry["label"].str(), entry["ts"].as_double()});
  }
  return entries;
}

std::string given_or_latest(const Path& root, const std::string& sha) {
  if (!sha.empty()) return sha;
  const auto entries = recorded(root);
  return entries.empty() ? "" : entries.back().sha;
}

Outcome write_files_of(const Path& root, const std::string& commit) {
  if (const GitResult files = git(root, {"ls-tree", commit}); files.ok && files.out.empty()) return Outcome::success();
  // The journal and the open database are never rolled back, even where somebody has committed them.
  const GitResult restored =
      git(root, {"restore", "--overlay", "--worktree", "--source", commit, "--", ".",
                 ":(exclude,glob)**/.qorvane/events.jsonl*", ":(exclude,glob)**/.qorvane/*.db*"});
  return {restored.ok, restored.err};
}

}  // namespace

std::optional<Checkpoint> create(const Path& cwd, const std::string& label) {
  const Path root = repo_root(cwd);
  return root.empty() ? std::nullopt : create_in(root, label);
}

std::vector<Checkpoint> list_for(const Path& cwd) { return recorded(repo_root(cwd)); }

Outcome restore(const Path& cwd, const std::string& sha) {
  const Path root = repo_root(cwd);
  if (root.empty()) return Outcome::failure("not a git repository");
  const std::string wanted = given_or_latest(root, sha);
  if (wanted.empty()) return Outcome::failure("no checkpoints for this repository");
  const std::string shown = first_chars(wanted, 10);
  const std::string commit = resolve_commit(root, wanted);
  if (commit.empty()) return Outcome::failure(fmt::format("checkpoint {} no longer exists (git gc?)", shown));
  if (!create_in(root, "pre-undo auto")) {
    return Outcome::failure(
        "restore failed: the current state could not be checkpointed first, so nothing was changed");
  }
  if (const Outcome written = write_files_of(root, commit); !written) {
    return Outcome::failure("restore failed: " + written.message);
  }
  return Outcome::success("restored working tree to checkpoint " + shown);
}

Changes changed_since(const Path& cwd, const std::string& sha, size_t max_files) {
  const Path root = repo_root(cwd);
  const std::string commit = root.empty() ? "" : resolve_commit(root, given_or_latest(root, sha));
  const std::string tree = commit.empty() ? "" : present_tree(root);
  if (tree.empty()) return {};
  Changes changes;
  const Strings fields = git(root, {"diff-tree", "-r", "-z", "--name-status", "--no-renames", commit, tree}).records();
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    Strings& list = fields[i] == "A" ? changes.added : fields[i] == "D" ? changes.deleted : changes.modified;
    list.push_back(decode_lossy(fields[i + 1]));
  }
  for (Strings* list : {&changes.added, &changes.modified, &changes.deleted}) {
    std::ranges::sort(*list);
    changes.truncated |= list->size() > max_files;
    list->resize(std::min(list->size(), max_files));
  }
  return changes;
}

}  // namespace qorvane::sessions::snapshot
