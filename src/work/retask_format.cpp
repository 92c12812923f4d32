/*
 * Reads and writes the text form of a checklist. parse sends each line to one of three readers:
 * task lines start a new task, lines before the first task fill the head, and later lines add to
 * the latest task. serialize writes the same parts in a fixed order, with details indented and
 * ambiguous description lines escaped, so that parse can read them back.
 */
#include "base/enum_names.hpp"
#include "base/regex.hpp"
#include "work/retask.hpp"

namespace qorvane::work::retask {
namespace {

constexpr EnumNames<Status, 6> statuses{{"todo", "doing", "submitted", "done", "rejected", "skipped"}};
// Both tables follow the order of Status, and a mark's position is cast to the enum: `x` is at 3,
// which is Status::done. Reorder all three together.
constexpr std::string_view status_marks = " >?x!-";
constexpr std::string_view indent = "    ";

/// Whether a line of a description would be read as something else, and so is written behind a backslash.
bool needs_escape(std::string_view line) { return starts_with_any(line, {"check:", "after:", "note:", "\\"}); }

// Removes one tab or at most four spaces, so deeper indentation survives: six spaces leave two.
// For a line of spaces only, the search finds nothing and the line's size sets the limit.
std::string_view without_indent(std::string_view line) {
  if (line.starts_with('\t')) return line.substr(1);
  return line.substr(std::min({line.find_first_not_of(' '), indent.size(), line.size()}));
}

void read_task_detail(Task& task, std::string_view line) {
  const auto [key, value] = split_once(line, ":");
  // Must come before the keyword tests. `\check: x` becomes the description line `check: x`, while
  // the backslash of `\foo` stays because `foo` needs no escape.
  if (line.starts_with('\\') && needs_escape(line.substr(1))) {
    task.description += fmt::format("{}\n", line.substr(1));
  } else if (line.starts_with("check:")) {
    task.checks.push_back(trim(value));
  } else if (line.starts_with("note:")) {
    task.notes.push_back(trim(value));
  } else if (line.starts_with("after:")) {
    // Commas and spaces both separate ids, and several `after:` lines add up.
    std::ranges::copy(split_words(replace_all(value, ",", " ")), std::back_inserter(task.after));
  } else {
    task.description += fmt::format("{}\n", line);
  }
}

void read_head_line(Checklist& list, std::string_view line) {
  // Only the first heading and the first goal are taken; later ones stay in the preface as text.
  if (line.starts_with("# ") && list.title.empty())
    list.title = trim(line.substr(2));
  else if (line.starts_with("goal:") && list.goal.empty())
    list.goal = trim(remove_prefix(line, "goal:"));
  else
    list.preface += fmt::format("{}\n", line);
}

void read_task_line(Checklist& list, std::string_view line) {
  static const Regex task_line(R"(\[(.)\]\s+([\w.-]+)\s+(\S.*))");
  const auto match = task_line.full_match(line);
  // An unknown mark and a line that does not fit the pattern both end as npos and share one error.
  // Lower-casing lets `[X]` count as done.
  const size_t status =
      match && !is_blank(match->view(3)) ? status_marks.find(to_lower(match->view(1))) : status_marks.npos;
  if (status == status_marks.npos) throw ValueError(fmt::format("expected \"[ ] <id> <title>\", got: {}", line));
  if (list.find(match->view(2))) throw ValueError(fmt::format("task id '{}' is used twice", match->view(2)));
  list.tasks.push_back({.id = match->str(2), .title = trim(match->view(3)), .status = static_cast<Status>(status)});
}

std::string serialize_task(const Task& task) {
  std::string text = fmt::format("\n[{}] {} {}\n", status_mark(task.status), task.id, collapse_spaces(task.title));
  for (const std::string_view line : line_views(task.description))
    text += is_blank(line) ? "\n" : fmt::format("{}{}{}\n", indent, needs_escape(line) ? "\\" : "", line);
  const auto add_field = [&](std::string_view key, std::string_view value) {
    // A field is read back from a single line, so line breaks in the value become spaces; a second
    // line would be taken for description.
    text += fmt::format("{}{}: {}\n", indent, key, join(split_lines(value), " "));
  };
  if (!task.after.empty()) add_field("after", join(task.after, ", "));
  for (const std::string& check : task.checks) add_field("check", check);
  for (const std::string& note : task.notes) add_field("note", note);
  return text;
}

}  // namespace

std::string_view to_string(Status status) { return statuses.name(status); }
std::optional<Status> parse_status(std::string_view text) { return statuses.parse(text); }
char status_mark(Status status) { return status_marks[static_cast<size_t>(status)]; }

Checklist parse(std::string_view text) {
  Checklist list;
  for (const std::string_view line : line_views(text)) {
    // Tested on the line as it stands, so an indented `[x] ...` remains part of a description.
    if (line.size() > 2 && line[0] == '[' && line[2] == ']')
      read_task_line(list, line);
    else if (list.tasks.empty())
      read_head_line(list, line);
    else
      read_task_detail(list.tasks.back(), without_indent(line));
  }
  // The blank lines that serialize puts around the preface and before each task are read as text
  // of the part above them. Trimming stops them from piling up with every load and save.
  list.preface = trim(list.preface, "\n");
  for (Task& task : list.tasks) task.description = trim(task.description, "\n");
  return list;
}

std::string serialize(const Checklist& list) {
  std::string text = fmt::format("# {}\n", collapse_spaces(list.title));
  if (!is_blank(list.goal)) text += fmt::format("goal: {}\n", collapse_spaces(list.goal));
  if (!list.preface.empty()) text += fmt::format("\n{}\n", list.preface);
  for (const Task& task : list.tasks) text += serialize_task(task);
  return text;
}

}  // namespace qorvane::work::retask
