#include "tools/tree/file_search.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "tools/pager/line_reader.hpp"

namespace qorvane::tools {
namespace {

/// Whether a search of many lines at once finds every line that matches on its own, and finds it
/// quickly. Not so for a pattern that tests the subject's ends, looks around, gives nothing back, or
/// can run on through the following lines.
bool can_search_many_lines(const std::string& pattern) {
  static const Regex risky(R"(\\[AZzGKDWRX]|\(\?(?!:|i\))|\(\*|[*+?}]\+|\[\^|\\s\\S|\\S\\s)");
  return !risky.test(pattern);
}

}  // namespace

FileSearch::FileSearch(Regex pattern, SearchLimits limits)
    : pattern_(std::move(pattern)), limits_(limits), skips_ahead_(can_search_many_lines(pattern_.pattern())) {}

FileMatches FileSearch::search(const Path& path) const {
  FileMatches found;
  try {
    LineReader reader(path);
    if (reader.file_size() > limits_.file_size) {
      return {.skip_reason = fmt::format("larger than max_file_size ({} bytes)", reader.file_size())};
    }
    for (int64_t line = 1; found.matches.size() < limits_.matches;) {
      const std::string block = as_text(std::string(reader.next_block()));
      if (block.empty()) break;
      search_block(block, line, found.matches);
      line += count_lines(block);
    }
  } catch (const OsError& error) {
    found.skip_reason = "unreadable: " + (error.code() == ENOTSUP ? "not a regular file" : errno_text(error.code()));
  } catch (const RegexError& error) {
    found.skip_reason = fmt::format("the pattern is too costly for this file: {}", error.what());
  }
  return found;
}

void FileSearch::search_block(std::string_view block, int64_t first_line, std::vector<LineMatch>& matches) const {
  int64_t number = first_line;
  for (size_t at = 0; at < block.size() && matches.size() < limits_.matches; ++number) {
    const size_t start = next_candidate(block, at);
    if (start >= block.size()) return;
    number += count_lines(block.substr(at, start - at));
    const std::string_view line = block.substr(start, block.find('\n', start) - start);
    if (pattern_.test(line)) matches.push_back({number, clip(line, limits_.line_chars, "…")});
    at = start + line.size() + 1;
  }
}

size_t FileSearch::next_candidate(std::string_view block, size_t from) const {
  if (!skips_ahead_) return from;
  const auto hit = pattern_.search(block, from);
  if (!hit) return block.size();
  return block.substr(0, hit->start()).rfind('\n') + 1;
}

}  // namespace qorvane::tools
