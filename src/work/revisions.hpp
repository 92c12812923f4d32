#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "work/steps.hpp"

/// The plan of a work item: immutable revisions, of which one at a time is approved by its digest.
namespace qorvane::work {

struct Revision {
  int64_t revision = 0;
  std::string content;
  std::string content_sha;
  std::string author;
};

/// Makes the text the current revision, which voids any approval.
Revision add_revision(const std::string& work_id, const std::string& content, const std::string& author,
                      const Path& cwd = {});
std::optional<Revision> get_revision(const std::string& work_id, int64_t revision, const Path& cwd = {});

/// Fails with why the text is not ready for review.
Outcome check_plan(std::string_view content);
/// The numbered lines of the plan's Implementation Steps.
Strings plan_step_subjects(std::string_view content);

/// Puts the current revision up for review and gives the item one step per numbered line.
void submit_revision(const std::string& work_id, const Path& cwd = {});
/// Starts the work, provided that exactly this revision still waits for review.
void approve_revision(const std::string& work_id, int64_t revision, const std::string& content_sha,
                      const Path& cwd = {});

/// The approved plan of the session's running work, for the model's live state; else empty.
std::string approved_plan_context(const Path& cwd, const std::string& session_id);

}  // namespace qorvane::work
