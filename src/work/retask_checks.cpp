/*
 * Decides whether a task is done by running its checks against files, and writes the verdict back
 * to the list. claim_done goes through edit_task, which locks, loads, edits and saves; inside the
 * edit, verify calls run_checks, and that parses each check and asks find_gap what is missing. An
 * empty gap list means that the task passed. A problem with one check becomes a gap, while a
 * problem with the task or the list is thrown and leaves the file unsaved.
 */
#include "work/retask_checks.hpp"

#include "base/enum_names.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "safety/private_files.hpp"

namespace qorvane::work::retask {
namespace {

namespace private_files = safety::private_files;

enum class CheckKind { file_exists, contains, matches, min_length, review };
constexpr EnumNames<CheckKind, 5> kinds{{"file_exists", "contains", "matches", "min_length", "review"}};

// The kind decides what the fields mean: file_exists uses the path alone, review uses neither, and
// for min_length the value is a number in digits.
struct Check {
  CheckKind kind;
  std::string path;
  std::string value;
};

// Removes one matching pair of quotes. A lone quote character is left as it is, hence the size
// test.
std::string unquote(std::string_view text) {
  const bool quoted = text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front();
  return std::string(quoted ? text.substr(1, text.size() - 2) : text);
}

bool is_complete(const Check& check) {
  switch (check.kind) {
    case CheckKind::review:
      return true;
    case CheckKind::file_exists:
      // A leftover value means that an unquoted path had a space: `file_exists my file.txt` gives
      // the path `my` and the value `file.txt`, and is refused.
      return !check.path.empty() && check.value.empty();
    case CheckKind::contains:
      return !check.value.empty();
    case CheckKind::matches:
      return !check.value.empty() && Regex::compile(check.value);
    case CheckKind::min_length:
      return is_digits(check.value) && parse_int(check.value);
  }
  return false;
}

/// Throws ValueError.
Check parse_check(std::string_view text) {
  // The second part may be quoted to hold spaces, and the third is the whole rest of the line.
  // `contains "my notes.md" two words` gives contains, my notes.md and `two words`.
  static const Regex form(R"((\w+):?(?:\s+("[^"]*"|'[^']*'|\S+)(?:\s+(.*))?)?)");
  const auto match = form.full_match(trim_view(text));
  if (const auto kind = match ? kinds.parse(match->view(1)) : std::nullopt) {
    Check check{*kind, unquote(match->view(2)), unquote(match->view(3))};
    if (is_complete(check)) return check;
  }
  throw ValueError(fmt::format(
      "bad check {}: use file_exists <path>, contains <path> <text>, matches <path> <regex>, min_length <path> <n> or "
      "review <what to look at>",
      quote_literal(text)));
}

/// The gap, or "" when the check holds.
std::string find_gap(const Check& check, const Path& directory) {
  // Must come before the path is resolved, since for a review the path is just the first word of
  // the instruction.
  if (check.kind == CheckKind::review) return {};
  const Path file = absolute_path(check.path, directory);
  // Asked before the file is looked for, so a refused path is reported as refused, whether or not
  // it exists. Existence alone needs the lesser permission.
  private_files::check(
      file, check.kind == CheckKind::file_exists ? private_files::Operation::visible : private_files::Operation::read);
  if (!path_exists(file)) return check.path + " does not exist";
  if (check.kind == CheckKind::file_exists) return {};
  const std::optional<std::string> text = read_text(file);
  if (!text) return check.path + " cannot be read";

  if (check.kind == CheckKind::contains)
    return contains(*text, check.value) ? ""
                                        : fmt::format("{} does not contain {}", check.path, quote_literal(check.value));
  if (check.kind == CheckKind::matches)
    return Regex(check.value, Regex::multiline).test(*text)
               ? ""
               : fmt::format("{} does not match {}", check.path, check.value);
  // Blank space around the text does not count towards the length. is_complete has already made
  // sure that the value is a number.
  const auto length = static_cast<int64_t>(char_count(trim_view(*text)));
  return length >= parse_int(check.value) ? ""
                                          : fmt::format("{} has {} of {} characters", check.path, length, check.value);
}

/// Whether the tasks can be done in some order.
bool is_orderable(const std::vector<Task>& tasks) {
  // Passes over the list until one places nothing new. With a after b, and b free, the first pass
  // places b, the second a, and the third ends the loop with 2 of 2. A cycle or an unknown id
  // leaves its tasks unplaced. Ids must be distinct, or the set stays smaller than the list.
  std::set<std::string> placed;
  for (size_t before = SIZE_MAX; before != placed.size();) {
    before = placed.size();
    for (const Task& task : tasks)
      if (std::ranges::all_of(task.after, [&](const std::string& id) { return placed.contains(id); }))
        placed.insert(task.id);
  }
  return placed.size() == tasks.size();
}

Task edit_task(const Path& file, const std::string& id, const std::function<void(Checklist&, Task&)>& edit) {
  // Held until the save is over, so that no change by another holder is lost between load and
  // save.
  const ScopeExit lock = lock_lists();
  Checklist list = load(file);
  Task* task = list.find(id);
  if (!task) throw ValueError(fmt::format("no task '{}' in {}", id, file.filename().native()));
  // The edit must not add or remove tasks, because `task` points into the vector and is read again
  // below. If the edit throws, nothing is saved.
  edit(list, *task);
  save(list);
  return *task;
}

}  // namespace

void validate(const Checklist& list) {
  static const Regex well_formed_id(R"([\w.-]+)");
  std::set<std::string> ids;
  for (const Task& task : list.tasks) {
    if (!well_formed_id.full_match(task.id)) throw ValueError(fmt::format("bad task id {}", quote_literal(task.id)));
    if (!ids.insert(task.id).second) throw ValueError(fmt::format("task id '{}' is used twice", task.id));
    if (is_blank(task.title)) throw ValueError(fmt::format("task '{}' needs a title", task.id));
    // Called only for the ValueError it throws on a bad check.
    for (const std::string& check : task.checks) parse_check(check);
  }
  if (!is_orderable(list.tasks)) throw ValueError("'after' must name other tasks of the list, without a cycle");
}

Strings run_checks(const Task& task, const Path& directory) {
  Strings gaps;
  for (const std::string& check : task.checks) {
    // Caught for each check on its own, so the ones after it still run and the user sees all the
    // gaps at once.
    try {
      gaps.push_back(find_gap(parse_check(check), directory));
    } catch (const Error& error) {
      gaps.emplace_back(error.what());
    }
  }
  std::erase(gaps, "");
  return unique_items(gaps);
}

bool needs_review(const Task& task) {
  // Looks at the raw text instead of parsing it, so an unreadable check does not throw here.
  return std::ranges::any_of(task.checks,
                             [](const std::string& check) { return check.starts_with(kinds.name(CheckKind::review)); });
}

void add_note(Task& task, std::string_view text) {
  if (!is_blank(text)) task.notes.push_back(format_local("%Y-%m-%d %H:%M ") + collapse_spaces(text));
}

Strings verify(Checklist& list, Task& task) {
  // Thrown before the status or the notes are touched.
  if (const Strings earlier = list.waiting_for(task); !earlier.empty())
    throw ValueError(fmt::format("task '{}' comes after {}, which must be closed first", task.id, join(earlier, ", ")));
  const Strings gaps = run_checks(task, list.path.parent_path());
  // A review check yields no gap, so a task with nothing else becomes done here; claim_done then
  // turns that into submitted.
  task.status = gaps.empty() ? Status::done : Status::rejected;
  if (!gaps.empty()) add_note(task, "rejected: " + join(gaps, "; "));
  return gaps;
}

Task claim_done(const Path& file, const std::string& id, std::string_view note) {
  return edit_task(file, id, [&](Checklist& list, Task& task) {
    if (task.status == Status::done) return;
    // Added before verify, so that a rejection becomes the last note, the one that context_block
    // shows.
    add_note(task, note);
    // With a file_exists and a review check, a missing file leaves the task rejected and a present
    // one submitted. With the file_exists check alone, a present file makes it done.
    if (verify(list, task).empty() && (task.checks.empty() || needs_review(task))) task.status = Status::submitted;
  });
}

void set_status(const Path& file, const std::string& id, Status status) {
  edit_task(file, id, [&](Checklist&, Task& task) { task.status = status; });
}

}  // namespace qorvane::work::retask
