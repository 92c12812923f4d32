#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"

/// Reverse task lists: checklists of steps that only the user can do, kept in `.retask` files.
/// The format is described in docs/retask.md.
namespace qorvane::work::retask {

inline constexpr std::string_view extension = ".retask";

enum class Status { todo, doing, submitted, done, rejected, skipped };
std::string_view to_string(Status status);
std::optional<Status> parse_status(std::string_view text);
/// The character between the brackets of a task's line.
char status_mark(Status status);

struct Task {
  std::string id;
  std::string title;
  Status status = Status::todo;
  std::string description;
  Strings checks;
  Strings after;  ///< tasks that must be closed first
  Strings notes;

  bool is_open() const { return status != Status::done && status != Status::skipped; }
};

struct Checklist {
  Path path;
  std::string title;
  std::string goal;
  std::string preface;  ///< free text above the first task
  std::vector<Task> tasks;

  Task* find(std::string_view id);
  size_t closed_count() const;
  /// The open tasks that `task` waits for.
  Strings waiting_for(const Task& task) const;
  /// The task to attend to now; null when none is open.
  const Task* current() const;
};

/// Throws ValueError for a task line that cannot be read and for a repeated id.
Checklist parse(std::string_view text);
std::string serialize(const Checklist& list);

/// Both obey the private-file rules. They throw PrivateFileError, OsError and ValueError.
Checklist load(const Path& path);
void save(const Checklist& list);
/// Keeps other threads and processes from changing any checklist until the scope ends.
ScopeExit lock_lists();

/// The checklists in a directory and a few levels below it, newest first. An empty root is the working directory.
std::vector<Path> find_all(const Path& root = {});
/// The newest one with open work.
std::optional<Path> find_active(const Path& root = {});
/// That one, else the newest.
std::optional<Path> find_default(const Path& root = {});
/// The active list's current task, for the model's live state; else empty.
std::string context_block(const Path& root = {});

}  // namespace qorvane::work::retask
