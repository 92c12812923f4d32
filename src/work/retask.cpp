/*
 * Finds `.retask` files below a directory, loads and saves them, and picks the task that needs
 * attention now. A lookup runs from search through find_all, which orders the paths, to
 * load_active, which takes the first list with an open task; find_active, find_default and
 * context_block build on that. The state they share is last_search, a brief record of paths that
 * save clears. Whoever changes a list must hold lock_lists across load, edit and save, since
 * neither load nor save calls it.
 */
#include "work/retask.hpp"

#include "base/lists.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/paths.hpp"
#include "safety/private_files.hpp"

namespace qorvane::work::retask {
namespace {

namespace private_files = safety::private_files;

// The search runs for every step of a turn, so it is shallow, bounded and briefly remembered.
constexpr int search_depth = 3;
// Compared between directories only: a directory once begun is read to its end, so the count can
// pass 3000.
constexpr size_t search_entries = 3000;
constexpr Seconds search_lifetime = 2s;
constexpr size_t context_description_chars = 1500;

struct Search {
  Path root;
  Deadline expiry;
  std::vector<Path> files;
};
// Holds paths and nothing about the files. find_all tests each file again on every call, so an old
// record can miss a new file for two seconds but does not bring back a deleted one.
Locked<Search> last_search;

// Skipping symbolic links keeps the walk from looping or leaving the root. An entry whose type
// cannot be read counts as no directory.
bool is_worth_entering(const fs::directory_entry& entry) {
  std::error_code ignored;
  const std::string name = entry.path().filename();
  return !name.starts_with('.') && !is_one_of(name, {"node_modules", "build", "dist", "target", "vendor", "venv"}) &&
         !entry.is_symlink(ignored) && entry.is_directory(ignored);
}

std::vector<Path> search(const Path& root) {
  std::vector<Path> files;
  std::deque<std::pair<Path, int>> pending{{root, 0}};
  for (size_t seen = 0; !pending.empty() && seen < search_entries; pending.pop_front()) {
    // These names refer into the front element. Appending to a deque leaves such references valid,
    // and the element is popped only after its directory has been read.
    const auto& [directory, depth] = pending.front();
    std::error_code error;
    for (fs::directory_iterator entry(directory, error); !error && entry != fs::end(entry);
         entry.increment(error), ++seen) {
      // Tested before the directory case, so a directory with this ending is listed, not entered,
      // and find_all drops it later. With a depth of 3, root/a/b/c/x.retask is found and
      // root/a/b/c/d/x.retask is not.
      if (entry->path().native().ends_with(extension))
        files.push_back(entry->path());
      else if (depth < search_depth && is_worth_entering(*entry))
        pending.emplace_back(entry->path(), depth + 1);
    }
  }
  return files;
}

std::optional<Checklist> load_active(const Path& root) {
  for (const Path& path : find_all(root)) {
    Checklist list;
    // A list that fails to load is passed over, so one broken file does not hide an older list
    // with open work.
    if (best_effort("load a task list", [&] { list = load(path); }) && list.current()) return list;
  }
  return std::nullopt;
}

/// What the agent should look at first comes first.
int urgency(Status status) {
  constexpr std::array order{Status::submitted, Status::rejected, Status::doing};
  return static_cast<int>(std::ranges::find(order, status) - order.begin());
}

}  // namespace

Task* Checklist::find(std::string_view id) { return find_by(tasks, &Task::id, id); }

size_t Checklist::closed_count() const {
  return tasks.size() - static_cast<size_t>(std::ranges::count_if(tasks, &Task::is_open));
}

// The ids come in list order, not in the order of `after`. An id there that names no task of the
// list holds nothing up.
Strings Checklist::waiting_for(const Task& task) const {
  Strings ids;
  for (const Task& other : tasks)
    if (other.is_open() && has_item(task.after, other.id)) ids.push_back(other.id);
  return ids;
}

const Task* Checklist::current() const {
  const auto first = std::ranges::min_element(tasks, {}, [&](const Task& task) {
    return std::tuple(!task.is_open(), !waiting_for(task).empty(), urgency(task.status));
  });
  return first != tasks.end() && first->is_open() ? &*first : nullptr;
}

Checklist load(const Path& path) {
  Checklist list = parse(private_files::read_text(path));
  list.path = path;
  // The file name stands in for a missing title, and a later save writes it into the file as the
  // heading.
  if (list.title.empty()) list.title = path.stem();
  return list;
}

void save(const Checklist& list) {
  private_files::check(list.path, private_files::Operation::write);
  make_dirs(list.path.parent_path());
  write_atomic(list.path, serialize(list));
  // Without this a list just created could stay unseen until the record expires.
  last_search.set({});
}

ScopeExit lock_lists() { return foundation::guard(foundation::root_home() / "retask.lock"); }

std::vector<Path> find_all(const Path& root) {
  const Path directory = root.empty() ? current_dir() : root;
  Search found = last_search.get();
  if (found.root != directory || found.expiry.expired()) {
    found = {directory, Deadline(search_lifetime), search(directory)};
    last_search.set(found);
  }
  // Files with the same time stamp keep the order in which the search met them.
  std::multimap<int64_t, Path, std::greater<>> newest_first;
  for (const Path& file : found.files)
    if (const auto stamp = file_stamp(file); stamp && is_file(file) && private_files::allowed(file))
      newest_first.emplace(stamp->mtime_ns, file);
  std::vector<Path> files;
  for (const auto& [time, file] : newest_first) files.push_back(file);
  return files;
}

std::optional<Path> find_active(const Path& root) {
  const std::optional<Checklist> list = load_active(root);
  return list ? std::optional(list->path) : std::nullopt;
}

std::optional<Path> find_default(const Path& root) {
  if (auto active = find_active(root)) return active;
  const std::vector<Path> all = find_all(root);
  return all.empty() ? std::nullopt : std::optional(all.front());
}

std::string context_block(const Path& root) {
  const std::optional<Checklist> list = load_active(root);
  if (!list) return {};
  // Never null here, because load_active returns only a list that has a current task.
  const Task& task = *list->current();
  Strings lines{fmt::format("<retask file=\"{}\" done=\"{}/{}\">",
                            relative_path(list->path, root.empty() ? current_dir() : root).native(),
                            list->closed_count(), list->tasks.size()),
                "The user's checklist: " + list->title,
                fmt::format("Current task [{}] ({}): {}", task.id, to_string(task.status), task.title),
                ellipsize(task.description, context_description_chars)};
  for (const std::string& check : task.checks) lines.push_back("check: " + check);
  if (!task.notes.empty()) lines.push_back("last note: " + task.notes.back());
  lines.push_back(
      "The user does these tasks, not you. When one is submitted or they say it is finished, verify it and set it "
      "done with retask.update; retask.read shows the whole list.\n</retask>");
  return join_present(lines, "\n");
}

}  // namespace qorvane::work::retask
