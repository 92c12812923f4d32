/*
 * Turns citation strings into evidence items, each a file with an optional line range. Blank
 * citations are skipped, while the first bad one throws, so a caller gets the full list or none.
 */
#include "memory/evidence/citations.hpp"

#include "base/regex.hpp"
#include "safety/private_files.hpp"

namespace qorvane::memory {
namespace {

constexpr std::string_view hint = "expected 'path', 'path:LINE' or 'path:START-END'";

void check_evidence_lines(const Path& file, LineRange lines) {
  if (lines.start < 1) {
    throw ValueError(
        fmt::format("evidence line {} is not a valid line number in {} ({})", lines.start, file.native(), hint));
  }
  // One byte over the limit is enough to tell that a file is too large; its lines are then not
  // counted and the range is accepted.
  const auto text = try_read_bytes(file, MAX_FULL_HASH_BYTES + 1);
  if (!text || std::ssize(*text) > MAX_FULL_HASH_BYTES) return;
  if (const auto count = std::ssize(line_views(*text)); count < lines.end) {
    throw ValueError(
        fmt::format("evidence cites line {} but {} has only {} line(s) ({})", lines.end, file.native(), count, hint));
  }
}

EvidenceItem resolve(const std::string& citation, const Path& cwd) {
  static const Regex with_lines(R"((.+):([0-9]+)(?:-([0-9]+))?)");
  std::string name = citation;
  std::optional<LineRange> lines;
  // An existing file whose name itself ends in ":12" is taken as that file, not as a line.
  if (const auto match = with_lines.full_match(citation); match && !is_file(absolute_path(citation, cwd))) {
    // Digits too large to parse become the largest integer.
    const auto number = [&](size_t group) { return parse_int(match->view(group)).value_or(INT64_MAX); };
    name = match->str(1);
    // "a.md:7" gives 7 to 7, "a.md:3-9" gives 3 to 9.
    lines = {number(2), number(match->matched(3) ? 3 : 2)};
    if (lines->end < lines->start) {
      throw ValueError(fmt::format("evidence range {} is reversed: START must not exceed END ({})", citation, hint));
    }
  }
  const Path file = absolute_path(name, cwd);
  // Comes before the contents are read for lines or evidence.
  safety::private_files::check(file);
  if (!is_file(file)) {
    throw ValueError(fmt::format("evidence file not found: {} (given {}; {})", name, quote_literal(citation), hint));
  }
  if (lines) check_evidence_lines(file, *lines);
  return evidence_for(file, lines);
}

}  // namespace

Evidence resolve_evidence(const Strings& citations, const Path& cwd) {
  Evidence evidence;
  for (const std::string& citation : citations) {
    if (!is_blank(citation)) evidence.push_back(resolve(trim(citation), cwd));
  }
  return evidence;
}

}  // namespace qorvane::memory
