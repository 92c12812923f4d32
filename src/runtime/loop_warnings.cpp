/*
 * Looks for signs of a stuck agent in the newest rows of its tool history, where the last row is
 * the latest call. Each check takes the same view of the rows and gives a message or nothing, and
 * none depends on another, so one history can give several warnings. The checks keep no state
 * between calls. The entry point turns away histories under three rows, which the checks rely on
 * when they take the last three or the last one.
 */
#include "runtime/loop_warnings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {
namespace {

using Rows = std::span<const Json>;
using Finding = std::optional<std::string>;

std::string command_of(const Json& row) { return trim(row["command"].str()); }

// Polling calls, which are expected to look the same each time. The repetition checks exempt them.
bool waits_or_reads(const Json& row) {
  return is_one_of(row["tool"].str(), {"agent.wait", "terminal.read", "terminal.wait"});
}

// A row whose output was replaced by one of these placeholders no longer shows the content, so
// reading it again is not a wasted step.
bool output_is_present(const Json& row) {
  return row["output"].is_string() && !starts_with_any(row["output"].str(), {"(output cleared", "(superseded"});
}

/// The lines that an `fs.read` asked for.
struct ReadRange {
  std::string path;
  int64_t start = 1;
  std::optional<int64_t> end;  ///< none: to the end of the file

  // True when this range covers all of `other`: 1-200 holds 50-69. A range that has an end never
  // holds one that runs to the end of the file, since the file's length is not known here.
  bool holds(const ReadRange& other) const {
    return path == other.path && other.start >= start && (!end || (other.end && *other.end <= *end));
  }
  std::string label() const { return fmt::format("{}-{}", start, end ? std::to_string(*end) : "end"); }
};

/// Reads "path", "path@offset" and "path@offset+limit". Any other "@" belongs to the path.
ReadRange parse_read_range(const std::string& command) {
  static const Regex ranged(R"((.*)@(\d{1,15})(?:\+(\d{1,15}))?)", Regex::dotall | Regex::ascii);
  const auto match = ranged.full_match(command);
  if (!match) return {.path = command};
  ReadRange range{.path = match->str(1), .start = parse_int(match->view(2)).value_or(1)};
  if (const auto limit = parse_int(match->view(3))) range.end = range.start + *limit - 1;
  return range;
}

// Compares the trimmed commands of the last three rows. Three empty commands give no warning, and
// the exemption for polling holds only if all three rows are polls.
Finding same_command_repeat(Rows rows) {
  const Rows last = rows.last(3);
  const std::string command = command_of(last.front());
  const bool same = std::ranges::all_of(last, [&](const Json& row) { return command_of(row) == command; });
  if (command.empty() || !same || std::ranges::all_of(last, waits_or_reads)) return std::nullopt;
  return fmt::format(
      "You have run `{}` 3 times in a row with the same result. Do not infer success from repetition. Inspect whether "
      "the objective is actually satisfied; if it is, call task_complete, otherwise change strategy.",
      first_chars(command, 80));
}

// Any return code other than 0 counts as a failure, and a single success among the last three rows
// silences the warning. The commands themselves may differ.
Finding consecutive_failures(Rows rows) {
  if (!std::ranges::all_of(rows.last(3), [](const Json& row) { return row["returncode"].as_int() != 0; })) {
    return std::nullopt;
  }
  return "The last 3 commands all failed. Re-read the error output above and change strategy — do not repeat with the "
         "same parameters.";
}

// Warns when the last five rows use one tool and their commands have at most two different
// openings of 60 characters. Openings A, A, B, A, B give a warning; A, B, C, A, B do not.
Finding tool_stagnation(Rows rows) {
  if (rows.size() < 5) return std::nullopt;
  const std::string& tool = rows.back()["tool"].str();
  // Testing the newest row is enough, because the loop below requires the other four to name the
  // same tool.
  if (tool.empty() || waits_or_reads(rows.back())) return std::nullopt;
  std::set<std::string> openings;
  for (const Json& row : rows.last(5)) {
    if (row["tool"].str() != tool) return std::nullopt;
    openings.insert(first_chars(row["command"].str(), 60));
  }
  if (openings.size() > 2) return std::nullopt;
  return fmt::format(
      "Tool stagnation: you've used `{}` 5 times with very similar arguments. Try a different tool or approach.", tool);
}

// Finds a read whose content an earlier row still shows. An identical command is looked for first,
// whatever its tool; only an `fs.read` then goes on to the comparison of line ranges.
Finding context_amnesia(Rows rows) {
  const std::string command = command_of(rows.back());
  const bool is_read = rows.back()["tool"].str() == "fs.read";
  if (command.empty() || !(is_read || starts_with_any(command, {"cat ", "head ", "tail "}))) return std::nullopt;

  // Up to 20 rows before the newest, which is left out so that it cannot match itself. With 8 rows
  // this takes 7.
  const Rows earlier = rows.first(rows.size() - 1).last(std::min<size_t>(rows.size() - 1, 20));
  if (std::ranges::any_of(earlier,
                          [&](const Json& row) { return command_of(row) == command && output_is_present(row); })) {
    return fmt::format(
        "You already have the content of `{}` above (see RETAINED FILE CONTENT / recent steps). Refer to it instead "
        "of re-reading.",
        command);
  }
  if (!is_read) return std::nullopt;
  const ReadRange wanted = parse_read_range(command);
  for (const Json& row : earlier) {
    if (row["tool"].str() != "fs.read" || !output_is_present(row)) continue;
    if (const ReadRange held = parse_read_range(command_of(row)); held.holds(wanted)) {
      return fmt::format(
          "You already read `{}` lines {} above (see RETAINED FILE CONTENT). Your current read ({}) overlaps - refer "
          "to the existing content instead of re-reading.",
          wanted.path, held.label(), wanted.label());
    }
  }
  return std::nullopt;
}

// Catches commands that differ only in details which the fingerprint blurs. The last four rows
// must share one fingerprint that is not empty, and rows that all poll or manage tasks are exempt.
Finding near_repeat_command(Rows rows) {
  if (rows.size() < 4) return std::nullopt;
  const Rows last = rows.last(4);
  const std::string fingerprint = command_fingerprint(last.back()["command"].str());
  const auto alike = [&](const Json& row) { return command_fingerprint(row["command"].str()) == fingerprint; };
  const auto routine = [](const Json& row) { return waits_or_reads(row) || row["tool"].str().starts_with("task."); };
  if (fingerprint.empty() || !std::ranges::all_of(last.first(3), alike) || std::ranges::all_of(last, routine)) {
    return std::nullopt;
  }
  return fmt::format(
      "Near-repeat detected: last 4 commands have the same semantic pattern `{}`. You're varying arguments but not "
      "changing strategy. Try a fundamentally different approach or report your findings.",
      first_chars(fingerprint, 60));
}

}  // namespace

std::string command_fingerprint(std::string_view command) {
  static const Regex tool_prefix(R"(^/tool\s+)");
  static const Regex braces(R"(\{[^}]+\})");
  static const Regex single_quoted(R"('[^']*')");
  static const Regex double_quoted(R"("[^"]*")");
  static const Regex directories(R"((?<!\S)\S*/)");
  static const Regex number(R"((?<!@)\b\d+\b)");
  // The order of the replacements matters. Quoted text goes before directories, or the directory
  // pattern would swallow the opening quote of `'src/x'` and leave a stray one behind.
  std::string text = braces.replace(tool_prefix.replace(trim(command), ""), "<JSON>");
  text = double_quoted.replace(single_quoted.replace(text, "<STR>"), "<STR>");
  // Numbers right after `@` are kept, so reads at different offsets stay distinct: `/tool fs.read
  // src/a.cpp@10+5` becomes `fs.read a.cpp@10+<N>`.
  return collapse_spaces(number.replace(directories.replace(text, ""), "<N>"));
}

std::vector<LoopWarning> detect_loop_warnings_typed(const Json& terminal_history) {
  const Rows rows = terminal_history.items();
  std::vector<LoopWarning> warnings;
  if (rows.size() < 3) return warnings;
  // Keys are stored as views, so pass string literals, which outlive the warnings.
  const auto add = [&](std::string_view key, Finding finding, bool advisory_only = false) {
    if (finding) warnings.push_back({key, std::move(*finding), advisory_only});
  };
  add("same_command_repeat", same_command_repeat(rows));
  add("consecutive_failures", consecutive_failures(rows));
  add("tool_stagnation", tool_stagnation(rows), /*advisory_only=*/true);
  add("context_amnesia", context_amnesia(rows));
  add("near_repeat_command", near_repeat_command(rows));
  return warnings;
}

Strings detect_loop_warnings(const Json& terminal_history) {
  Strings messages;
  for (LoopWarning& warning : detect_loop_warnings_typed(terminal_history)) {
    messages.push_back(std::move(warning.message));
  }
  return messages;
}

}  // namespace qorvane::runtime
