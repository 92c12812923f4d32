#pragma once

#include "base/error.hpp"
#include "work/retask.hpp"

/// Deciding whether the user has done a task of a checklist.
namespace qorvane::work::retask {

/// Throws ValueError unless ids are well formed and distinct, titles present, checks readable and
/// every `after` names another task, without a cycle.
void validate(const Checklist& list);

/// What the task's mechanical checks find missing. Never quotes a file's content.
Strings run_checks(const Task& task, const Path& directory);
/// Whether a person or the model has to look at the result.
bool needs_review(const Task& task);

/// Appends a dated line to the task's history, unless the text is blank.
void add_note(Task& task, std::string_view text);

/// Runs the checks and makes the task done, or rejected with the gaps noted, which are returned.
/// Throws ValueError while it waits for another task.
Strings verify(Checklist& list, Task& task);

/// The user's word that a task is finished, saved to the file. Checks decide where they can; a task
/// that has none or needs review is left submitted, for the model to judge. Returns the task as it is now.
Task claim_done(const Path& file, const std::string& id, std::string_view note = {});
/// Sets a status in the file, without checks.
void set_status(const Path& file, const std::string& id, Status status);

}  // namespace qorvane::work::retask
