#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/files.hpp"

namespace qorvane::tools {

/// Lines counted from 1, both ends included.
struct LineRange {
  int64_t first = 0;
  int64_t last = 0;

  auto operator<=>(const LineRange&) const = default;
};

/// The page size in force: the one published for this step, or the default when there is none.
int64_t page_chars_for(int64_t published);

/// Cuts a file into pages of about `page_chars` bytes, ending them before a definition or heading
/// where one is near. Empty for a file that is empty or cannot be read.
std::vector<LineRange> build_page_table(const Path& path, int64_t page_chars);

/// The number of the page that holds the line; the last page when none does.
int64_t page_of_line(const std::vector<LineRange>& pages, int64_t line);

}  // namespace qorvane::tools
