#include "tools/pager/stub.hpp"

#include <fmt/format.h>

#include <array>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "tools/pager/language.hpp"
#include "tools/pager/line_reader.hpp"
#include "tools/pager/python_outline.hpp"

namespace qorvane::tools {
namespace {

constexpr size_t max_index_entries = 24;
constexpr size_t heading_chars = 60;
constexpr size_t note_chars = 600;
/// Python source beyond this size is checked for soundness only as far as the page reaches.
constexpr size_t largest_checked_source = 2 * 1024 * 1024;
/// What is read first of a larger one, and doubled until it reaches well past the page.
constexpr size_t first_reach = 64 * 1024;

std::string heading_label(std::string_view line) {
  return starts_section(Language::markdown, line) ? first_chars(trim_view(line), heading_chars) : "";
}

std::string declaration_label(std::string_view line) {
  // One group for each of `kinds`, holding the name.
  static constexpr std::array kinds{"fn", "cls", "iface", "type", "const"};
  static const Regex declaration(R"(\s*(?:export\s+)?(?:default\s+)?(?:)"
                                 R"((?:async\s+)?function\s+(\w+)|class\s+(\w+)|interface\s+(\w+))"
                                 R"(|type\s+(\w+)\s*=|(?:const|let)\s+(\w+)\s*[:=](?!=)))");
  const auto match = declaration.match(line);
  for (size_t kind = 0; match && kind < kinds.size(); ++kind) {
    if (match->matched(kind + 1)) return fmt::format("{} {}", kinds[kind], match->view(kind + 1));
  }
  return {};
}

Strings scanned_entries(const Path& path, LineRange lines, std::string (*label_of)(std::string_view)) {
  LineReader reader(path);
  reader.skip(lines.first - 1);
  Strings entries;
  for (int64_t number = lines.first; number <= lines.last && entries.size() < max_index_entries; ++number) {
    const auto line = reader.next();
    if (!line) break;
    const std::string label = label_of(decode_lossy(*line));
    if (!label.empty()) entries.push_back(fmt::format("{} {}", label, number));
  }
  return entries;
}

std::optional<std::vector<PythonDefinition>> outline_up_to(const Path& path, int64_t last_line) {
  LineReader reader(path);
  // Of a file that is too large to check whole, only what the page needs is read.
  const bool whole = reader.file_size() <= static_cast<int64_t>(largest_checked_source);
  std::string_view source = reader.peek(whole ? largest_checked_source + 1 : first_reach);
  if (whole && source.size() <= largest_checked_source) return python_outline(decode_lossy(source));
  // Well past the page, so that a statement that begins on it is read to its end.
  for (size_t size = source.size(); source.size() == size && count_lines(source) <= 2 * last_line;) {
    source = reader.peek(size *= 2);
  }
  return python_outline(decode_lossy(source), last_line);
}

std::optional<Strings> python_entries(const Path& path, LineRange lines) {
  const auto outline = outline_up_to(path, lines.last);
  if (!outline) return std::nullopt;
  Strings entries;
  for (const auto& [keyword, name, line] : *outline) {
    if (line > lines.last || entries.size() == max_index_entries) break;
    if (line >= lines.first) entries.push_back(fmt::format("{} {} {}", keyword, name, line));
  }
  return entries;
}

}  // namespace

Strings index_entries(const Path& path, LineRange lines) try {
  const Language language = language_of(path);
  if (language == Language::python) {
    if (auto entries = python_entries(path, lines)) return std::move(*entries);
  }
  return scanned_entries(path, lines, language == Language::markdown ? heading_label : declaration_label);
} catch (const Error&) {
  return {};
}

std::string render_stub(const Path& path, int64_t page, int64_t page_count, LineRange lines, std::string_view note) {
  std::string stub =
      fmt::format("[{} page {}/{} - lines {}-{} - dropped from context; re-read with page={}]",
                  or_default(path.filename().native(), path.native()), page, page_count, lines.first, lines.last, page);
  if (const Strings index = index_entries(path, lines); !index.empty()) stub += "\nindex: " + join(index, " | ");
  if (!is_blank(note)) stub += "\nnote: " + first_chars(collapse_spaces(note), note_chars);
  return stub;
}

}  // namespace qorvane::tools
