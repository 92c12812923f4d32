#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/regex.hpp"

namespace qorvane::tools {

struct LineMatch {
  int64_t line = 0;
  std::string content;
};

struct FileMatches {
  std::vector<LineMatch> matches;
  std::string skip_reason;  ///< why the file was not searched to its end; empty when it was
};

struct SearchLimits {
  int64_t file_size = INT64_MAX;
  size_t matches = SIZE_MAX;  ///< the search of a file ends with this many
  size_t line_chars = SIZE_MAX;
};

/// Finds the lines of a file in which a pattern occurs. Safe to share between threads.
class FileSearch {
 public:
  /// `pattern` must have been compiled with `Regex::multiline`.
  FileSearch(Regex pattern, SearchLimits limits);

  FileMatches search(const Path& path) const;

 private:
  void search_block(std::string_view block, int64_t first_line, std::vector<LineMatch>& matches) const;
  /// The start of the first line from `from` on that is worth testing.
  size_t next_candidate(std::string_view block, size_t from) const;

  Regex pattern_;
  SearchLimits limits_;
  bool skips_ahead_;
};

}  // namespace qorvane::tools
