#pragma once

#include <string_view>
#include <vector>

#include "base/files.hpp"

/// What a start file names for its program to read as well: the files a shell sources, git's and ssh's includes,
/// tmux's `source-file`, vim's `source`. What they hold runs as the start file does, so they are held as it is.
namespace qorvane::safety {

enum class IncludeSyntax { none, shell, git, ssh, tmux, vim };

/// The syntax in which a start file under `home` names others; `none` for files that name none.
IncludeSyntax include_syntax_of(const Path& file, const Path& home);

/// A place a start file names: a file, or a folder for a glob over its files.
struct IncludedPlace {
  Path path;
  bool folder = false;
  bool operator==(const IncludedPlace&) const = default;
};

/// The places `text`, the content of `file`, names for inclusion. Only places within `home` whose spelling has
/// no expansion but `~`, `$HOME` and `${HOME}` are named; a glob names its folder only when the glob is in the
/// last part.
std::vector<IncludedPlace> included_places(IncludeSyntax syntax, std::string_view text, const Path& file,
                                           const Path& home);

}  // namespace qorvane::safety
