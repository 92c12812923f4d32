/*
 * Lets the user work through a .retask checklist in a full-screen browser, as printed text or with
 * the done subcommand. The file holds the state: actions write to it and the browser loads it
 * again, so changes made elsewhere show up too. Finishing a task goes through the same claim
 * routine from the browser and from the command line, and the agent is asked only when the claim
 * ends neither rejected nor done.
 */
#include "commands/work/retask.hpp"

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/work/messages.hpp"
#include "terminal/arbiter.hpp"
#include "ui/browser/details.hpp"
#include "ui/browser/resource_browser.hpp"
#include "work/displays.hpp"
#include "work/retask_checks.hpp"

namespace qorvane::commands {
namespace {

namespace retask = work::retask;
using retask::Checklist;
using retask::Status;
using retask::Task;
using tui::console;

constexpr const char* usage = "Usage: /retask [<file.retask>|list|done <id> [note]]";
constexpr const char* no_checklist = "[dim]No .retask checklist here. The AI makes one when a step needs you.[/]";

// For display only; loading and saving use the path as given.
std::string shown_path(const Path& file) { return relative_path(file, current_dir()); }

/// Runs the task's checks, and leaves to the agent what they cannot decide.
Outcome claim(const Path& file, const std::string& id, const std::string& note = {}) {
  // The claim is recorded first and the resulting status picks one of three answers: rejected
  // gives the failed checks, done needs nothing more, and whatever remains is passed to the agent.
  // Only the last case starts a turn.
  try {
    const Task task = retask::claim_done(file, id, note);
    // The reasons are obtained by running the checks here, with the checklist's own folder as the
    // base and not the current directory.
    if (task.status == Status::rejected)
      return Outcome::failure(
          fmt::format("{} rejected: {}", id, join(retask::run_checks(task, file.parent_path()), "; ")));
    if (task.status == Status::done) return Outcome::success(fmt::format("{} is done: its checks pass.", id));
    ask_agent(fmt::format("I have finished task {} of {} ({}). Please check it.", id, shown_path(file), task.title));
    return Outcome::success(fmt::format("{} submitted; the AI will check it.", id));
  } catch (const Error& error) {
    // Turning the error into an Outcome lets both callers report it in their own way, and keeps it
    // from unwinding through the running browser.
    return Outcome::failure(error.what());
  }
}

const char* status_class(Status status) {
  if (status == Status::done) return "class:success";
  if (status == Status::rejected) return "class:error";
  return status == Status::doing || status == Status::submitted ? "class:warning" : "class:muted";
}

// Two unfinished earlier tasks "a" and "b" give "after a, b"; with none the text is empty, and so
// is the row's subtitle.
std::string waiting_text(const Checklist& list, const Task& task) {
  const Strings earlier = list.waiting_for(task);
  return earlier.empty() ? "" : "after " + join(earlier, ", ");
}

// The payload must stay a Task: task_detail casts it back to exactly that type, and std::any_cast
// throws on a mismatch.
std::vector<ui::UIItem> task_rows(const Checklist& list) {
  std::vector<ui::UIItem> rows;
  for (const Task& task : list.tasks)
    rows.push_back({.key = task.id,
                    .title = task.title,
                    .subtitle = waiting_text(list, task),
                    .status = std::string(to_string(task.status)),
                    .status_style = status_class(task.status),
                    .payload = task,
                    .search_text = task.description,
                    .ordinal = task.id + " "});
  return rows;
}

ui::UIDetail task_detail(const ui::UIItem& row) {
  const auto& task = std::any_cast<const Task&>(row.payload);
  std::vector<std::pair<std::string, std::string>> sections{
      {"What to do", task.description}, {"Checks", join(task.checks, "\n")}, {"Notes", join(task.notes, "\n")}};
  // Sections without text are dropped, so a task with no checks or notes does not show bare
  // headings.
  std::erase_if(sections, [](const auto& section) { return section.second.empty(); });
  return ui::multisection_detail(task.title, sections, join_present({task.id, row.status, row.subtitle}, " · "));
}

// Builds an action that writes the status directly instead of going through claim. File and status
// are captured by value because the action outlives this call.
ui::UIAction status_action(const Path& file, std::string key, std::string label, Status status) {
  return {std::move(key), std::string(to_string(status)), std::move(label), [file, status](const ui::UIItem* row) {
            retask::set_status(file, row->key, status);
            return ui::UIActionResult{.message = fmt::format("{} is now {}.", row->key, to_string(status)),
                                      .refresh = true};
          }};
}

void browse(const Checklist& list) {
  // Copied so that the callbacks below own their path and do not refer back to the list.
  const Path file = list.path;
  const auto finish = [file](const ui::UIItem* row) {
    const Outcome outcome = claim(file, row->key);
    return ui::UIActionResult{outcome.message, outcome ? "class:success" : "class:error", true};
  };
  // The list passed in supplies only the title and the first selection. Rows are read from the
  // file at each load, and the one-second refresh brings in what the agent writes meanwhile.
  ui::ResourceBrowser({.title = join_present({list.title, list.goal}, " — "),
                       .load_items = [file] { return task_rows(retask::load(file)); },
                       .load_detail = task_detail,
                       .actions = {{"d", "done", "Done", finish},
                                   status_action(file, "s", "Start", Status::doing),
                                   status_action(file, "x", "Skip", Status::skipped),
                                   status_action(file, "u", "Reopen", Status::todo)},
                       .refresh_interval = 1s,
                       .empty_message = "This checklist has no tasks.",
                       .initial_key = list.current() ? list.current()->id : "",
                       .pane_labels = {{"TASKS", "TASK"}}})
      .run();
}

void print_heading(const Checklist& list) {
  console().print_format("[accent]{}[/]  {}  [muted]{}/{} done[/]", shown_path(list.path), list.title,
                         list.closed_count(), list.tasks.size());
}

void print_checklist(const Checklist& list) {
  print_heading(list);
  for (const Task& task : list.tasks)
    console().print("  " + work::task_line(to_string(task.status), task.id, task.title, waiting_text(list, task)));
}

void list_checklists() {
  const std::vector<Path> files = retask::find_all();
  // No return is needed here, since the loop below has nothing to visit.
  if (files.empty()) console().print(no_checklist);
  for (const Path& file : files) {
    // The try sits inside the loop so that one unreadable checklist shows its error on its own
    // line and the others are still listed.
    try {
      print_heading(retask::load(file));
    } catch (const Error& error) {
      console().print_format("[accent]{}[/]  [error]{}[/]", shown_path(file), error.what());
    }
  }
}

// Tries the fixed words first and takes anything else as the path of a checklist.
void cmd_retask(Invocation& call) {
  const std::string word = call.subcommand();
  if (word.empty()) return open_retask_view();
  if (word == "list") return list_checklists();
  if (word == "help") return console().print_text(usage);
  // Without an id, "done" does not match here; it falls through, lacks the extension and ends in
  // the usage message.
  if (word == "done" && call.args.size() > 1) {
    const std::optional<Path> file = retask::find_default();
    if (!file) return console().print(no_checklist);
    // Each call strips one word: "done 3 built it locally" becomes "3 built it locally", then
    // "built it locally".
    const std::string note = raw_tail_after_word(raw_tail_after_word(call.raw_args).second).second;
    return print_outcome(claim(*file, call.arg(1), decode_text_arg(note)));
  }
  // The whole argument string is the name, not just its first word, so a path may contain spaces.
  const std::string name = decode_text_arg(call.raw_args);
  if (!name.ends_with(retask::extension)) throw SlashCommandUsageError(usage);
  open_retask_view(absolute_path(expand_user(name)));
}

Candidates active_tasks() {
  Candidates rows;
  const std::optional<Path> file = retask::find_active();
  // The conditional yields a vector by value, so the loop owns its tasks after the loaded
  // checklist is gone. With no active file it is empty and nothing is offered.
  for (const Task& task : file ? retask::load(*file).tasks : std::vector<Task>())
    rows.push_back({task.id, fmt::format("{} · {}", to_string(task.status), task.title)});
  return rows;
}

}  // namespace

void open_retask_view(const Path& path) {
  // A given path is used as it is; the default is searched for only when the path is empty, which
  // is also what a bare /retask passes.
  const std::optional<Path> file = path.empty() ? retask::find_default() : path;
  if (!file) return console().print(no_checklist);
  // Covers the browser as well as loading, and catches std::exception, so failures from the
  // standard library are reported here too.
  try {
    const Checklist list = retask::load(*file);
    terminal::is_interactive() ? browse(list) : print_checklist(list);
  } catch (const std::exception& error) {
    console().print_format("[error]retask view failed: {}[/]", describe(error));
  }
}

void register_retask_command() {
  register_command("/retask", {cmd_retask,
                               {{"", path_candidates({std::string(retask::extension)})},
                                {"done", cached_candidates(active_tasks)}}});
}

}  // namespace qorvane::commands
