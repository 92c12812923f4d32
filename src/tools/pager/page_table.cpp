#include "tools/pager/page_table.hpp"

#include <string.h>

#include <algorithm>
#include <optional>

#include "base/error.hpp"
#include "tools/pager/language.hpp"
#include "tools/pager/line_reader.hpp"

namespace qorvane::tools {
namespace {

constexpr int64_t default_page_chars = 24'000;
/// The share of a page's lines by which its end may move to meet a section.
constexpr double boundary_search_ratio = 0.15;

/// The size of a page that begins at the reader's position.
struct Extent {
  size_t bytes = 0;
  int64_t lines = 0;
};

/// As many whole lines as fit, and at least one.
Extent natural_extent(LineReader& reader, size_t page_size) {
  std::string_view text = reader.peek(page_size + 1);
  if (text.size() > page_size) {
    const size_t whole = text.substr(0, page_size).rfind('\n') + 1;
    text = whole > 0 ? text.substr(0, whole) : reader.peek_line();
  }
  return {text.size(), count_lines(text)};
}

std::optional<Extent> grow_to_section(LineReader& reader, Language language, Extent page, int64_t reach) {
  for (int64_t step = 0; step <= reach; ++step) {
    const std::string_view line = reader.peek_line(page.bytes);
    if (line.empty()) break;
    if (starts_section(language, line)) return page;
    page = {page.bytes + line.size(), page.lines + 1};
  }
  return std::nullopt;
}

std::optional<Extent> shrink_to_section(std::string_view text, Language language, Extent page, int64_t reach) {
  for (int64_t step = 0; step <= reach && page.lines > 1; ++step) {
    // The LF that ends the line before the last one (memrchr, as rfind walks byte by byte).
    const void* end = memrchr(text.data(), '\n', page.bytes - 1);
    page = {end ? static_cast<size_t>(static_cast<const char*>(end) - text.data()) + 1 : 0, page.lines - 1};
    if (starts_section(language, text.substr(page.bytes))) return page;
  }
  return std::nullopt;
}

Extent next_page(LineReader& reader, Language language, size_t page_size) {
  const Extent natural = natural_extent(reader, page_size);
  if (language == Language::other || reader.peek_line(natural.bytes).empty()) return natural;
  const auto reach =
      std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(natural.lines) * boundary_search_ratio));
  if (const auto grown = grow_to_section(reader, language, natural, reach)) return *grown;
  return shrink_to_section(reader.peek(natural.bytes), language, natural, reach).value_or(natural);
}

}  // namespace

int64_t page_chars_for(int64_t published) { return published > 0 ? published : default_page_chars; }

std::vector<LineRange> build_page_table(const Path& path, int64_t page_chars) try {
  LineReader reader(path);
  const Language language = language_of(path);
  std::vector<LineRange> pages;
  for (int64_t first = 1; !reader.peek(1).empty();) {
    const Extent page = next_page(reader, language, static_cast<size_t>(page_chars));
    pages.push_back({first, first + page.lines - 1});
    first += page.lines;
    reader.consume(page.bytes);
  }
  return pages;
} catch (const OsError&) {
  return {};
}

int64_t page_of_line(const std::vector<LineRange>& pages, int64_t line) {
  const auto holder =
      std::ranges::find_if(pages, [&](LineRange page) { return page.first <= line && line <= page.last; });
  return holder != pages.end() ? holder - pages.begin() + 1 : std::max<int64_t>(1, std::ssize(pages));
}

}  // namespace qorvane::tools
