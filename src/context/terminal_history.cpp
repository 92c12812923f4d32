/*
 * Thins out the rows of a terminal history and renders them as text. One pass cuts long carried
 * outputs; another clears the older rows except for some file reads, which it marks `_kept`. For
 * rendering, up to eight rows give a view of the last five, while a longer history is compressed:
 * old rows become a digest, `_kept` reads show their output, and the last four steps follow. The
 * mark on the row is what links clearing to compression.
 */
#include "context/terminal_history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>

#include "base/lists.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/result_text.hpp"
#include "runtime/state.hpp"
#include "runtime/step_errors.hpp"

namespace qorvane::context {
namespace {

constexpr size_t max_history_entries = 8;
constexpr size_t compression_keep_recent = 4;
constexpr size_t step_view_rows = 5;
constexpr size_t max_terminal_lines = 100;
constexpr size_t max_files_touched = 10;
constexpr size_t heading_command_chars = 120;
// Also serves as a marker: has_content compares stored outputs with this exact text.
constexpr std::string_view cleared_note = "(output cleared by microcompact)";
constexpr std::string_view superseded_note = "(superseded by a later identical read)";

std::string command_of(const Json& row) { return trim(row["command"].str()); }

std::optional<int64_t> code_of(const Json& row) { return row["returncode"].to_int(); }

bool failed(const Json& row) { return runtime::step_failed(code_of(row)); }

bool is_file_read_entry(const Json& row) {
  return row["tool"].str() == "fs.read" || starts_with_any(command_of(row), {"cat ", "head ", "tail "});
}

std::string code_tag(const Json& row) {
  const int64_t code = code_of(row).value_or(runtime::tool_failure_code);
  return code == runtime::tool_failure_code ? "" : fmt::format(" rc={}", code);
}

std::string last_lines(std::string_view output) {
  const Strings lines = split(output, "\n");
  return join(last_items(lines, max_terminal_lines), "\n");
}

/// `cut_note` says what was done to an output with too many lines, as in "truncated, last".
std::string shown_output(const std::string& output, std::string_view cut_note) {
  if (is_blank(output)) return "(no output)";
  // An output with 99 line breaks has 100 lines and passes whole; with 100 breaks the first line
  // falls away and the note takes its place.
  if (count_of(output, "\n") < max_terminal_lines) return output;
  return fmt::format("...({} {} lines)...\n{}", cut_note, max_terminal_lines, last_lines(output));
}

std::string step_heading(size_t number, const Json& row) {
  const std::string error =
      failed(row) ? fmt::format("  [error:{}]", runtime::analyze_error(row["output"].str(), code_of(row)).category)
                  : "";
  return fmt::format("--- Step {}: {}{}{} ---", number, first_chars(row["command"].str(), heading_command_chars),
                     code_tag(row), error);
}

// A path in the JSON of a tool call comes first: fs.read {"path": "src/a.cpp"} gives src/a.cpp.
// Otherwise the last word counts if it looks like a path: "tail -n 5 log.txt" gives log.txt, "make
// test" gives nothing.
std::string touched_file(const std::string& command) {
  static const Regex path_argument(
      R"re((?:fs\.(?:edit|read|write|multi_edit)|cat|head|tail|less|vim|nano)\s+[^"']*"path"\s*:\s*"([^"]+)")re");
  if (const auto match = path_argument.search(command)) return match->str(1);
  const Strings words = split_words(command);
  return !words.empty() && contains_any(words.back(), {"/", "."}) && !words.back().starts_with('-') ? words.back() : "";
}

/// The line for `count` equal steps, of which `row` is the first and has position `first`.
std::string digest_line(const Json& row, size_t first, size_t count) {
  const std::string& output = row["output"].str();
  const std::string result =
      failed(row)
          ? replace_all(first_chars(runtime::analyze_error(output, code_of(row)).output_snippet, 240), "\n", " ⏎ ")
          : clip(trim(first_line(trim_view(output))), 150, "…");
  return fmt::format("  [{}] {} {}{}{}{}",
                     count > 1 ? fmt::format("{}-{}", first, first + count - 1) : std::to_string(first),
                     failed(row) ? "✗" : "✓", clip(command_of(row), 100, "…"), code_tag(row),
                     count > 1 ? fmt::format(" (×{})", count) : "", result.empty() ? "" : " → " + result);
}

Strings summarize_old_entries(const std::vector<const Json*>& rows) {
  Strings steps;
  Strings files;
  for (auto run = rows.begin(); run != rows.end();) {
    const Json& row = **run;
    const std::string command = command_of(row);
    // A run is a stretch of neighbours with equal command and code: A, A, B, A gives three lines,
    // [1-2], [3] and [4]. The search starts at the run's own first row, which matches itself, so
    // each round moves on by at least one row.
    const auto next = std::find_if(run, rows.end(), [&](const Json* other) {
      return command_of(*other) != command || code_of(*other) != code_of(row);
    });
    steps.push_back(digest_line(row, static_cast<size_t>(run - rows.begin()) + 1, static_cast<size_t>(next - run)));
    if (std::string file = touched_file(command); !file.empty()) files.push_back(std::move(file));
    run = next;
  }
  files = unique_items(files);
  // Counts rows, not runs: three equal failures on one line are three errors.
  const auto errors = std::ranges::count_if(rows, [](const Json* row) { return failed(*row); });
  Strings lines = {fmt::format("[DIGEST — {} older step(s) (errors:{})]", rows.size(), errors)};
  if (!files.empty()) lines.push_back("  files seen: " + join(last_items(files, max_files_touched), ", "));
  std::ranges::move(steps, std::back_inserter(lines));
  return lines;
}

/// A row that an earlier pass cleared must not be offered as retained content.
bool has_content(const Json& row) { return row["output"].is_string() && row["output"].str() != cleared_note; }

Json cleared_row(const Json& row, std::string_view note) {
  // A new object rather than an edit: a `_kept` mark from an earlier pass is dropped with the
  // content, so compression puts the row in the digest.
  return Json::object({{"command", row["command"]},
                       {"returncode", row["returncode"]},
                       {"tool", row["tool"]},
                       {"call_id", row["call_id"]},
                       {"output", note}});
}

std::string within_result_budget(const Json& row, const runtime::AgentState& state) {
  const std::string& output = row["output"].str();
  const auto budget = static_cast<size_t>(runtime::tool_result_chars(row["tool"].str(), &state));
  const size_t length = char_count(output);
  if (length <= budget) return output;
  const std::string path = runtime::save_full_output(output);
  if (path.empty()) return last_chars(output, budget);
  return fmt::format("[Output too large ({} chars). Full output saved to: {}]\n... (showing last {} lines) ...\n{}",
                     length, path, max_terminal_lines, last_lines(output));
}

}  // namespace

Json trim_carried_outputs(Json history, size_t tail_chars) {
  for (Json& row : history.mutable_items()) {
    const std::string& output = row["output"].str();
    // A second pass gives the same text: the marker makes the output longer than the limit, and
    // the same tail is taken again.
    if (char_count(output) > tail_chars)
      row.set("output", "...(carried from previous task, trimmed)...\n" + last_chars(output, tail_chars));
  }
  return history;
}

Json microcompact_history(Json history, size_t keep_recent, std::optional<int64_t> read_budget) {
  Json::Array& rows = history.mutable_items();
  // Past this check there is at least one older row, and the subtraction below cannot wrap around.
  if (rows.size() <= keep_recent) return history;
  // A budget of 0 from the caller counts; just a missing one falls back on the configuration.
  int64_t room = read_budget ? *read_budget : foundation::config_int("microcompact_read_budget");
  std::set<std::string> newer_reads;
  bool kept_any = false;
  // Goes from the newest of the older rows back to the first, so that newer reads get the room: 10
  // rows with 4 recent ones visit indexes 5 down to 0.
  for (size_t i = rows.size() - keep_recent; i-- > 0;) {
    Json& row = rows[i];
    const bool is_read = is_file_read_entry(row);
    // The order of the tests matters: the insert runs just for a successful read with a command,
    // so a failed read does not displace an older good one.
    const bool is_newest_read =
        is_read && !failed(row) && !command_of(row).empty() && newer_reads.insert(command_of(row)).second;
    const auto length = static_cast<int64_t>(is_newest_read ? char_count(row["output"].str()) : 0);
    // The first read with content is kept at any length. With a budget of 1000 and reads of 600,
    // 500 and 300 characters, newest first, 600 stays (400 left), 500 is cleared and 300 stays
    // (100 left). After a first read of 1500 the room is -500, and no further read is kept.
    if (is_newest_read && has_content(row) && (!kept_any || length <= room)) {
      row.set("_kept", true);
      kept_any = true;
      room -= length;
    } else {
      row = cleared_row(row, is_read && !is_newest_read ? superseded_note : cleared_note);
    }
  }
  return history;
}

std::string compress_terminal_history(const Json& history) {
  // A short history gives an empty string, not its text: build_terminal_section renders that case
  // itself.
  if (history.items().size() <= max_history_entries) return {};
  const size_t old_count = history.size() - compression_keep_recent;
  std::vector<const Json*> digested;
  std::vector<const Json*> retained;
  // Both lists point into `history` and keep its order. Positions in the digest count within the
  // digested rows alone.
  for (const Json& row : std::span(history.items()).first(old_count))
    (row["_kept"].truthy() ? retained : digested).push_back(&row);

  Strings lines = summarize_old_entries(digested);
  if (!retained.empty())
    lines.emplace_back("\n[RETAINED FILE CONTENT — already read this session; do NOT re-read these]");
  for (const Json* row : retained) {
    lines.push_back(fmt::format("--- {} ---", first_chars((*row)["command"].str(), heading_command_chars)));
    lines.push_back(shown_output((*row)["output"].str(), "showing last"));
  }
  lines.push_back(fmt::format("\n[RECENT — last {} step(s)]", compression_keep_recent));
  // Steps are numbered by their place in the whole history: with 9 rows these are steps 6 to 9.
  for (size_t i = old_count; i < history.size(); ++i) {
    lines.push_back(step_heading(i + 1, history[i]));
    lines.push_back(shown_output(history[i]["output"].str(), "truncated, last"));
  }
  return join(lines, "\n");
}

std::string build_terminal_section(const runtime::AgentState& state) {
  const Json history = state.get("terminalHistory");
  const size_t count = history.items().size();
  if (count == 0) return state.has("lastOutput") ? state.text("lastOutput") : "Ready to begin.";
  if (count > max_history_entries) return compress_terminal_history(history);
  Strings lines;
  // The min keeps the start from wrapping below zero: 3 rows start at index 0, and 8 rows at index
  // 3, which shows steps 4 to 8.
  for (size_t i = count - std::min(count, step_view_rows); i < count; ++i) {
    lines.push_back(step_heading(i + 1, history[i]));
    lines.push_back(shown_output(within_result_budget(history[i], state), "truncated, showing last"));
  }
  return join(lines, "\n");
}

}  // namespace qorvane::context
