#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"

namespace qorvane {

/// What git's configuration in one directory means for the program's own runs there.
struct GitConfiguration {
  /// The content filters that a file other than the person's own configuration (the system's, `~/.gitconfig`,
  /// `~/.config/git/config`) defines or redefines: the repository's own, or a file that some configuration
  /// includes.
  std::set<std::string> foreign_filters;
  /// Every file that git's reading depends on (the configuration's files, those they include or would, how git
  /// finds the repository, and `HEAD` for what is included on a branch), with its state then; none for a file that
  /// was missing.
  std::vector<std::pair<Path, std::optional<FileState>>> files;
  /// Why git could not list its configuration; empty when it could.
  std::string unreadable;

  /// Whether every one of those files is as it was: then git reads what this reading read.
  bool holds() const;
};

/// The configuration that git reads in `directory`, under the process's environment with `extra_env` laid over
/// it. A reading serves the next call for as long as every file it depends on is as it was, and only if each of
/// them had settled before it was read; the variables that change what git reads are part of its key. Never throws.
std::shared_ptr<const GitConfiguration> git_configuration(const Path& directory, const env::Map& extra_env = {});

}  // namespace qorvane
