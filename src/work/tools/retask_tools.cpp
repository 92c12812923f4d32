/*
 * Lets the agent create, change and read .retask checklists in the workspace. Each call works on a
 * Checklist held in memory: it is loaded or built, edited, validated and then stored whole, with
 * no state kept between calls. The two writing tools hold the list lock over the file work.
 * Problems found on the way are thrown as ValueError, and since storing comes last, a throw before
 * it leaves the file as it was.
 */
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "safety/policy.hpp"
#include "work/retask_checks.hpp"
#include "work/tools/families.hpp"

namespace qorvane::work {
namespace {

using retask::Checklist;
using retask::Status;
using retask::Task;

constexpr size_t file_stem_chars = 60;

/// These tools write without asking, so they reach nothing but checklists inside the workspace.
Path checked_path(const Path& given, const ToolCtx& ctx) {
  // A relative path is taken from the project, not from the process's own directory. The file and
  // the workspace both go through real_path so that the containment test compares them in the same
  // form.
  const Path path = real_path(absolute_path(given, ctx.project()));
  if (path.extension() != retask::extension) throw ValueError("a checklist's path must end in .retask");
  if (!is_within(path, real_path(ctx.project()))) throw ValueError("a checklist must lie inside the workspace");
  return path;
}

Checklist open_list(const Json& args, const ToolCtx& ctx) {
  const std::string named = text_arg(args, "path");
  // The default list is looked up only when no path was given. Either way the path still passes
  // checked_path before loading.
  const std::optional<Path> path = named.empty() ? retask::find_default(ctx.project()) : Path(named);
  if (!path) throw ValueError("no .retask checklist in this workspace; make one with retask_create");
  return retask::load(checked_path(*path, ctx));
}

void store(const Checklist& list, const ToolCtx& ctx) {
  // The policy is asked before anything is saved, and a denial leaves as a ValueError carrying the
  // policy's own reason.
  const safety::PolicyDecision decision =
      safety::evaluate_file_write(list.path, {.cwd = ctx.project(), .agent_id = ctx.agent_id});
  if (decision.denied()) throw ValueError(decision.reason);
  retask::save(list);
}

std::string shown_path(const Path& path, const ToolCtx& ctx) {
  return relative_path(real_path(path), real_path(ctx.project()));
}

std::string default_file_name(const std::string& title) {
  static const Regex separators(R"(\W+)");
  const std::string stem = trim(first_chars(separators.replace(to_lower(title), "-"), file_stem_chars), "-");
  return or_default(stem, "checklist") + std::string(retask::extension);
}

Strings trimmed(const Json& texts) {
  Strings items = texts.strings();
  for (std::string& item : items) item = trim(item);
  return items;
}

// Presence of a key decides, not its value: a missing key leaves the field alone, while an empty
// "after" list clears the dependencies. The id is never changed here. For an update the fields are
// the call's own arguments, so "title" there renames the task and not the checklist.
void edit_fields(Task& task, const Json& fields) {
  if (fields.has("title")) task.title = text_arg(fields, "title");
  if (fields.has("description")) task.description = text_arg(fields, "description");
  if (fields.has("checks")) task.checks = trimmed(fields["checks"]);
  if (fields.has("after")) task.after = trimmed(fields["after"]);
}

/// Returns the new tasks' ids.
Strings append_tasks(Checklist& list, const Json::Array& records) {
  // An id counts as taken if the list has it or if another record of the same batch asks for it,
  // even one further down that is not yet appended.
  const auto is_taken = [&](const std::string& id) {
    return list.find(id) ||
           std::ranges::any_of(records, [&](const Json& record) { return text_arg(record, "id") == id; });
  };
  Strings ids;
  for (const Json& record : records) {
    // Numbering starts after the current size and skips taken ids. With t1 and t2 in the list and
    // a batch of one unnamed record followed by one named t3, the unnamed one tries t3, finds it
    // claimed and becomes t4. Ids given by the caller are used unchanged; both callers run
    // validate afterwards.
    size_t number = list.tasks.size() + 1;
    while (is_taken(fmt::format("t{}", number))) ++number;
    ids.push_back(text_arg(record, "id", fmt::format("t{}", number)));
    edit_fields(list.tasks.emplace_back(Task{.id = ids.back()}), record);
  }
  return ids;
}

// The id must not be a reference into the list itself, because erasing moves and destroys tasks
// while it is still being compared. Dropping it from every "after" keeps the remaining tasks from
// depending on one that is gone.
void remove_task(Checklist& list, const std::string& id) {
  std::erase_if(list.tasks, [&](const Task& task) { return task.id == id; });
  for (Task& task : list.tasks) std::erase(task.after, id);
}

/// Returns the gaps that turned "done" into "rejected".
Strings change_status(Checklist& list, Task& task, const Json& args) {
  const std::optional<Status> status = retask::parse_status(args["status"].str());
  const std::string note = text_arg(args, "note");
  // The note is added whatever the status turns out to be, so a rejected "done" keeps its note and
  // a call without a status can still leave one.
  retask::add_note(task, note);
  // A missing status also takes this branch, since an empty optional differs from done; value_or
  // then keeps the task's present status. Only "done" has to pass verification.
  if (status != Status::done) {
    task.status = status.value_or(task.status);
    return {};
  }
  // An open gap is reported ahead of a missing note. If the note is what is lacking, the throw
  // comes before the caller stores, so nothing changed in memory reaches the file.
  const Strings gaps = retask::verify(list, task);
  if (gaps.empty() && retask::needs_review(task) && note.empty())
    throw ValueError(
        fmt::format("task '{}' has a review check: give a note naming the evidence you looked at", task.id));
  return gaps;
}

/// What the user is shown of a change.
Json change_summary(const Checklist& list, const Strings& touched, const ToolCtx& ctx) {
  // Rows follow the checklist's order, not the order of the touched ids. A removed task is no
  // longer in the list, so it gets no row and shows only in the lower total.
  Json::Array changed;
  for (const Task& task : list.tasks)
    if (has_item(touched, task.id))
      changed.push_back(Json::object({{"id", task.id}, {"status", to_string(task.status)}, {"title", task.title}}));
  return Json::object({{"path", shown_path(list.path, ctx)},
                       {"title", list.title},
                       {"done", list.closed_count()},
                       {"total", list.tasks.size()},
                       {"changed", changed}});
}

std::string progress_text(const Checklist& list) {
  const Task* next = list.current();
  return fmt::format("{}/{} done; {}.", list.closed_count(), list.tasks.size(),
                     next ? fmt::format("current task: [{}] {}", next->id, next->title) : "nothing is left open");
}

ToolResult retask_create(const Json& args, ToolCtx& ctx) {
  Checklist list{.title = text_arg(args, "title"), .goal = text_arg(args, "goal")};
  if (list.title.empty()) return missing_argument("title");
  if (args["tasks"].items().empty()) return missing_argument("tasks");
  list.path = checked_path(text_arg(args, "path", default_file_name(list.title)), ctx);
  const Strings ids = append_tasks(list, args["tasks"].items());
  retask::validate(list);

  // The lock spans the existence check and the save, so no other holder of it can create the same
  // file in between.
  const ScopeExit lock = retask::lock_lists();
  const std::string name = shown_path(list.path, ctx);
  if (entry_exists(list.path))
    return tool_error(name + " already exists; change it with retask_update, or give another path");
  store(list, ctx);
  return tool_ok(fmt::format("Created {}, which the user opens with /retask or Alt+R. {}", name, progress_text(list)),
                 {{"retask", change_summary(list, ids, ctx)}});
}

ToolResult retask_update(const Json& args, ToolCtx& ctx) {
  const std::string id = text_arg(args, "id");
  // An id may be left out only when the call just adds tasks. With add_tasks and a status but no
  // id, it would be unclear which task the status is for, so the call is refused.
  if (id.empty() && (args["add_tasks"].items().empty() || args.has("status"))) return missing_argument("id");
  // Taken before loading, so that reading, editing and saving happen as one step and a parallel
  // update through this lock is not overwritten.
  const ScopeExit lock = retask::lock_lists();
  Checklist list = open_list(args, ctx);
  // Appending has to come before the lookup below: growing the list may move its tasks, which
  // would leave the pointer from find dangling. It also lets one call add a task and then edit it
  // by id.
  Strings touched = append_tasks(list, args["add_tasks"].items());
  Strings gaps;
  if (!id.empty()) {
    Task* task = list.find(id);
    if (!task) return tool_error(fmt::format("no task '{}' in {}", id, shown_path(list.path, ctx)));
    touched.push_back(id);
    // Removal wins over everything else in the call: field edits, status and note are then
    // ignored.
    if (flag_arg(args, "remove")) {
      remove_task(list, id);
    } else {
      edit_fields(*task, args);
      gaps = change_status(list, *task, args);
    }
  }
  retask::validate(list);
  // Saved even when there are gaps, so a rejection stays on record although the tool answers with
  // an error.
  store(list, ctx);

  const Json summary = change_summary(list, touched, ctx);
  if (gaps.empty()) return tool_ok("Updated. " + progress_text(list), {{"retask", summary}});
  return tool_error(fmt::format("task '{}' was rejected: {}", id, join(gaps, "; ")),
                    {{"gaps", gaps}, {"retask", summary}});
}

ToolResult retask_read(const Json& args, ToolCtx& ctx) {
  const Checklist list = open_list(args, ctx);
  const std::string name = shown_path(list.path, ctx);
  Strings others;
  for (const Path& path : retask::find_all(ctx.project())) others.push_back(shown_path(path, ctx));
  // Works by comparing text, which holds because both sides were made by shown_path.
  std::erase(others, name);
  std::string text =
      fmt::format("{} (marks: [ ] todo, [>] doing, [?] submitted, [x] done, [!] rejected, [-] skipped)\n\n{}\n{}", name,
                  retask::serialize(list), progress_text(list));
  if (!others.empty()) text += "\nOther checklists: " + join(others, ", ");
  return tool_ok(text, {{"path", name}});
}

}  // namespace

void bind_retask_tools() {
  runtime::bind_tools("retask", {{"retask.create", reporting_errors(retask_create)},
                                 {"retask.update", reporting_errors(retask_update)},
                                 {"retask.read", reporting_errors(retask_read)}});
}

}  // namespace qorvane::work
