#pragma once

#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace qorvane::tools {

/// The deepest level that a walk enters below its start.
inline constexpr int max_walk_depth = 12;

/// Globs over paths relative to a search root: `*` and `?` stay within a segment, `**` crosses them,
/// and every other character stands for itself. No pattern at all means everything.
class Globs {
 public:
  explicit Globs(Strings patterns);

  bool match(std::string_view relative) const;
  /// The leading directories without wildcards that all patterns share: where a walk can start.
  std::string literal_prefix() const;
  /// How deep a walk must go to meet every match.
  int depth() const;

 private:
  Strings patterns_;
  Regex regex_;
};

/// Shell wildcards for what searches leave out, except those naming a directory that `root` lies in.
Strings active_excludes(const Path& root);
bool matches_any(const Strings& wildcards, std::string_view path);

}  // namespace qorvane::tools
