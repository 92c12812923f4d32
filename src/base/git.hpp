#pragma once

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace qorvane {

struct GitOptions {
  Seconds timeout = 60s;
  env::Map extra_env;
  std::optional<std::string> input;
};

struct GitResult {
  bool ok = false;
  std::string out;    ///< raw bytes; empty after a failure
  std::string error;  ///< never empty after a failure

  /// The output without its final line end.
  std::string line() const { return remove_suffix(out, "\n"); }
  /// The entries of `-z` output.
  Strings entries() const;
};

/// Never throws, and takes none of git's optional locks, which the user's own git would trip over. Each run is
/// held inside the guard that `guard_git_runs` set.
GitResult run_git(const Path& directory, Strings arguments, GitOptions options = {});

/// Told as each of the program's own runs of git begins (`true`) and ends (`false`). Git runs what a repository's
/// configuration names (a file-system monitor, hooks, filters), and whoever wrote the repository chose that, the
/// model among them: this is how the guard of the stores takes what such a run changes as the model's. Set once,
/// at start-up; it must not throw.
using GitRunGuard = void (*)(bool begins);
void guard_git_runs(GitRunGuard guard);

/// The top-level directory of the repository around `cwd`.
std::optional<Path> repo_root(const Path& cwd);
/// Whether `cwd` lies in a repository that has a commit.
bool is_git_repo(const Path& cwd);

}  // namespace qorvane
