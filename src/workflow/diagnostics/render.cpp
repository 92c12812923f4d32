/*
 * Turns diagnostics into text or JSON and holds two helpers used in building them, suggest and
 * parse_message. render_plain and render_pretty read the structs, while render_for_model reads the
 * JSON that to_jsonable builds, so the keys of those two must change together. The caret form
 * quotes lines from `sources` and measures in terminal cells, not characters, to place its caret.
 * A locus with a line must have a column too, since the text forms read both once the line is
 * there.
 */
#include "base/diff.hpp"
#include "base/utf8.hpp"
#include "workflow/chars.hpp"
#include "workflow/diagnostics/diagnostic.hpp"

namespace qorvane::workflow {
namespace {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::parse:
      return "parse";
    case Phase::sema:
      return "sema";
    case Phase::include:
      return "include";
  }
  return "parse";
}

// A missing number becomes JSON null, which render_for_model tells from a real one with
// is_number().
Json optional_number(const std::optional<int64_t>& value) { return value ? Json(*value) : Json(); }

// `byteOffset` carries `Locus::offset` as it is, a count of code points, or -1 where none was set.
// The end fields are always null.
Json locus_json(const Locus& locus) {
  return Json::object({{"file", locus.file},
                       {"line", optional_number(locus.line)},
                       {"column", optional_number(locus.column)},
                       {"endLine", nullptr},
                       {"endColumn", nullptr},
                       {"byteOffset", locus.offset}});
}

/// Tab stops every four characters.
Chars expand_tabs(CharsView text) {
  Chars out;
  for (const char32_t c : text) {
    if (c != U'\t') {
      out.push_back(c);
      continue;
    }
    // Adds at least one space, so a tab that already stands on a stop moves to the next: after two
    // characters it adds two spaces, after four it adds four.
    do out.push_back(U' ');
    while (out.size() % 4 != 0);
  }
  return out;
}

/// As `wcswidth` counts; a character without a defined width makes the whole prefix 0.
size_t display_width(CharsView text) {
  size_t width = 0;
  for (const char32_t c : text) {
    // Control characters have no width. Tabs must be expanded before this call, or a single one
    // would send the caret back to the first column.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
    width += static_cast<size_t>(std::max(0, cell_width(c)));
  }
  return width;
}

// Needs a locus with a line. An unlisted file or a line past the end gives an empty string, so the
// caret form still prints, with nothing quoted.
std::string source_line(const std::map<std::string, std::string>& sources, const Locus& locus) {
  const auto found = sources.find(locus.file);
  if (found == sources.end()) return {};
  const auto lines = split(found->second, "\n");
  const size_t index = static_cast<size_t>(*locus.line - 1);
  return index < lines.size() ? lines[index] : std::string();
}

void locus_lines(std::string& out, const Locus& locus, size_t width,
                 const std::map<std::string, std::string>& sources) {
  if (!locus.located()) {
    out += fmt::format("\n  --> {}", locus.file);
    return;
  }
  const std::string gutter = " " + std::string(width, ' ') + " |";
  const Chars line = to_utf32(source_line(sources, locus));
  // Clamped to the line, so a column past its end puts the caret right behind the last character.
  const size_t before = std::min(line.size(), static_cast<size_t>(std::max<int64_t>(0, *locus.column - 1)));
  out += fmt::format("\n  --> {}:{}:{}", locus.file, *locus.line, *locus.column);
  out += "\n" + gutter;
  out += fmt::format("\n {:>{}} | {}", *locus.line, width, to_utf8(expand_tabs(line)));
  // The prefix is cut by characters first and expanded afterwards. For a tab followed by "x" and
  // column 2, the prefix is the tab, which becomes four spaces, and the caret lands under the "x".
  out += "\n" + gutter + " " + std::string(display_width(expand_tabs(CharsView(line).substr(0, before))), ' ') + "^";
}

}  // namespace

// Notes and fix-its are left out here; render_for_model prints the notes as well.
std::string render_plain(const Diagnostics& diagnostics) {
  Strings lines;
  for (const Diagnostic& diagnostic : diagnostics) {
    const Locus& locus = diagnostic.locus;
    const std::string where =
        locus.located() ? fmt::format("{}:{}:{}", locus.file, *locus.line, *locus.column) : locus.file;
    lines.push_back(fmt::format("{}: {}: {} [{}]", where, diagnostic.severity, diagnostic.message, diagnostic.code));
  }
  return join(lines, "\n");
}

std::string render_for_model(const Json& diagnostics) {
  const auto place = [](const Json& locus) {
    if (!locus["line"].is_number()) return locus["file"].str();
    return fmt::format("{}:{}:{}", locus["file"].str(), locus["line"].as_int(), locus["column"].as_int());
  };
  Strings lines;
  for (const Json& diagnostic : diagnostics.items()) {
    lines.push_back(fmt::format("{}: {}: {} [{}]", place(diagnostic["locus"]), diagnostic["severity"].str_or("error"),
                                diagnostic["message"].str(), diagnostic["code"].str()));
    for (const Json& note : diagnostic["notes"].items()) {
      // to_jsonable writes null for a note without a locus, so this may be null, and reading
      // "line" from it has to give something that is not a number.
      const Json& locus = note["locus"];
      lines.push_back(locus["line"].is_number() ? fmt::format("  {}: note: {}", place(locus), note["message"].str())
                                                : "  note: " + note["message"].str());
    }
  }
  return join(lines, "\n");
}

std::string render_pretty(const Diagnostics& diagnostics, std::string_view language,
                          const std::map<std::string, std::string>& sources) {
  int64_t largest = 0;
  for (const Diagnostic& diagnostic : diagnostics) {
    largest = std::max(largest, diagnostic.locus.line.value_or(0));
    for (const Note& note : diagnostic.notes) {
      if (note.locus) largest = std::max(largest, note.locus->line.value_or(0));
    }
  }
  const size_t width = largest > 0 ? std::to_string(largest).size() : 1;
  Strings blocks;
  for (const Diagnostic& diagnostic : diagnostics) {
    std::string block =
        fmt::format("{}: {}: {} [{}]", language, diagnostic.severity, diagnostic.message, diagnostic.code);
    locus_lines(block, diagnostic.locus, width, sources);
    for (const Note& note : diagnostic.notes) {
      // A note without a line stays in the block of its diagnostic. The located ones follow as
      // blocks of their own, with a quoted line, which is why the block is stored before the
      // second loop.
      if (!note.locus || !note.locus->located()) block += "\n   = note: " + note.message;
    }
    blocks.push_back(std::move(block));
    for (const Note& note : diagnostic.notes) {
      if (!note.locus || !note.locus->located()) continue;
      std::string located = fmt::format("{}: note: {}", language, note.message);
      locus_lines(located, *note.locus, width, sources);
      blocks.push_back(std::move(located));
    }
  }
  return join(blocks, "\n\n");
}

Json to_jsonable(const Diagnostics& diagnostics) {
  Json list = Json::array();
  for (const Diagnostic& diagnostic : diagnostics) {
    Json notes = Json::array();
    for (const Note& note : diagnostic.notes) {
      notes.push_back(
          Json::object({{"message", note.message}, {"locus", note.locus ? locus_json(*note.locus) : Json()}}));
    }
    Json fixits = Json::array();
    // The place of a fix-it is not passed on, just its kind and text.
    for (const FixIt& fixit : diagnostic.fixits)
      fixits.push_back(Json::object({{"kind", fixit.kind}, {"text", fixit.text}}));
    list.push_back(Json::object({{"code", diagnostic.code},
                                 {"severity", diagnostic.severity},
                                 {"phase", phase_name(diagnostic.phase)},
                                 {"message", diagnostic.message},
                                 {"locus", locus_json(diagnostic.locus)},
                                 {"notes", std::move(notes)},
                                 {"fixits", std::move(fixits)}}));
  }
  return list;
}

std::optional<std::string> suggest(std::string_view name, const Strings& candidates) {
  if (name.empty()) return std::nullopt;
  std::optional<std::string> best;
  // The starting value is also the lowest ratio accepted: a first candidate at exactly 0.6 passes
  // because `best` is still empty.
  double best_ratio = 0.6;
  for (const std::string& candidate : candidates) {
    const double ratio = similarity_ratio(name, candidate);
    // Equal ratios are settled by the text, so the result does not depend on the order of the
    // candidates: if "ab" and "ac" score the same, "ac" wins either way.
    const bool better = ratio > best_ratio || (ratio == best_ratio && (!best || to_utf32(candidate) > to_utf32(*best)));
    if (ratio >= 0.6 && better) {
      best = candidate;
      best_ratio = ratio;
    }
  }
  return best;
}

std::string parse_message(std::string_view error_text, size_t offset) {
  std::string message(error_text);
  // Cut only if the number is this very offset: "Unexpected token at 12" loses its ending for
  // offset 12 and keeps it for 13. Escaping the line breaks then keeps a diagnostic on one line.
  const std::string suffix = fmt::format(" at {}", offset);
  if (message.ends_with(suffix)) message.resize(message.size() - suffix.size());
  message = replace_all(message, "\r", "\\r");
  message = replace_all(message, "\n", "\\n");
  return replace_all(message, "\t", "\\t");
}

}  // namespace qorvane::workflow
