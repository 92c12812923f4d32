#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qorvane::ui {

struct DiffLine {
  enum class Kind { header, hunk_header, context, added, deleted };
  Kind kind = Kind::header;
  std::string_view text;  ///< the whole line, with its sign
  int64_t number = 0;     ///< in the old file for a deleted line, else in the new one
  bool in_hunk = false;

  bool is_change() const { return kind == Kind::added || kind == Kind::deleted; }
};

/// Every line of a unified diff, as views into it. "---" and "+++" begin file headers only outside a hunk.
std::vector<DiffLine> classify_diff(std::string_view diff);

}  // namespace qorvane::ui
