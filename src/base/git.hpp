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
  /// The configuration changed while git ran, so a filter it gained may have run: what the run made (an index
  /// entry, a file written) may hold its output. A fresh start may succeed.
  bool unsettled = false;

  /// The output without its final line end.
  std::string line() const { return remove_suffix(out, "\n"); }
  /// The entries of `-z` output.
  Strings entries() const;
};

/// Never throws, and takes none of git's optional locks, which the user's own git would trip over. What a
/// repository's configuration names for git to run besides itself (a file-system monitor, hooks, content filters,
/// external diffs and text conversions, a pager) stays inert: the model may have written it. Only the content
/// filters of the person's own configuration run, and each run is a `ShapedRun` for what they change. A run that may
/// start a filter fails when the configuration changed while it ran (`unsettled`).
GitResult run_git(const Path& directory, Strings arguments, GitOptions options = {});

/// The top-level directory of the repository around `cwd`.
std::optional<Path> repo_root(const Path& cwd);
/// Whether `cwd` lies in a repository that has a commit.
bool is_git_repo(const Path& cwd);

}  // namespace qorvane
