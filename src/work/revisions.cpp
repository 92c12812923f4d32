/*
 * Stores the plans of work items as numbered revisions and moves an item through review.
 * add_revision makes it a draft, submit_revision checks the plan, brings the steps in line and
 * sets it to review_pending, and approve_revision sets it to executing. Each does its work in one
 * store transaction. An approval is tied to a revision number and a digest of the text, and both
 * are tested again whenever approved_plan_context hands the plan out.
 */
#include "work/revisions.hpp"

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "work/graph_store.hpp"

namespace qorvane::work {
namespace {

constexpr size_t min_plan_chars = 300;
constexpr size_t step_subject_chars = 300;
constexpr size_t context_plan_chars = 24'000;
constexpr std::string_view steps_heading = "## Implementation Steps";
// Marks the steps that came from a plan. Steps without it are never deleted or matched by
// sync_plan_steps.
constexpr std::string_view plan_step_field = "plan_step";

/// Keeps the steps that the plan still lists, and any that work has begun on.
void sync_plan_steps(const std::string& work_id, Strings subjects, const Path& cwd) {
  for (const Step& step : list_steps(work_id, cwd)) {
    if (!step.metadata[plan_step_field].truthy()) continue;
    // Each match uses up one subject, so what remains afterwards are the steps still to create. If
    // the plan lists the same subject twice and one such step exists, one more is created.
    if (const auto listed = std::ranges::find(subjects, step.subject); listed != subjects.end())
      subjects.erase(listed);
    else if (step.status == StepStatus::pending)
      update_step(work_id, step.id, {.status = StepStatus::deleted}, cwd);
  }
  for (const std::string& subject : subjects)
    create_step(work_id, {.subject = subject, .metadata = Json::object().set(plan_step_field, true)}, cwd);
}

/// The revision, provided that its text still has that digest.
std::optional<Revision> intact_revision(const WorkItem& work, int64_t number, const std::string& sha, const Path& cwd) {
  // The digest is computed from the stored text, not read from the content_sha column, so text
  // altered in place no longer passes. A number other than the current one fails as well, even if
  // its text is unchanged.
  std::optional<Revision> revision = get_revision(work.id, number, cwd);
  return revision && number == work.current_revision && sha256_hex(revision->content) == sha ? revision : std::nullopt;
}

}  // namespace

Revision add_revision(const std::string& work_id, const std::string& content, const std::string& author,
                      const Path& cwd) {
  if (is_blank(content)) throw WorkGraphError("plan content is required");
  GraphStore store(cwd);
  return store.transaction([&] {
    // The number is read inside the transaction that uses it. An item at revision 2 gets 3.
    const Revision revision{require_work(work_id, cwd).current_revision + 1, content, sha256_hex(content), author};
    store.execute("INSERT INTO revisions VALUES (?, ?, ?, ?, ?)",
                  {work_id, revision.revision, content, revision.content_sha, author});
    // Approval belongs to one text, so it is cleared in the same statement that makes the new text
    // current. Revision 0 stands for no approval.
    store.execute("UPDATE work_items SET current_revision = ?, approved_revision = 0, approved_sha = '' WHERE id = ?",
                  {revision.revision, work_id});
    store.record(work_id, "revision.added", Json::object({{"revision", revision.revision}, {"author", author}}));
    // Back to draft, which makes approve_revision refuse until the new text has been submitted.
    update_work(work_id, WorkStatus::draft, cwd);
    return revision;
  });
}

std::optional<Revision> get_revision(const std::string& work_id, int64_t revision, const Path& cwd) {
  const Json row =
      GraphStore(cwd).query("SELECT * FROM revisions WHERE work_id = ? AND revision = ?", {work_id, revision});
  if (row.empty()) return std::nullopt;
  return Revision{revision, row[0]["content"].str(), row[0]["content_sha"].str(), row[0]["author"].str()};
}

// Stops at the first fault. Headings may stand anywhere and in any order, as only their presence
// is tested.
Outcome check_plan(std::string_view content) {
  if (char_count(trim_view(content)) < min_plan_chars)
    return Outcome::failure(fmt::format("the plan is shorter than {} characters", min_plan_chars));
  for (const std::string_view heading : std::initializer_list<std::string_view>{
           "## Context", "## Architecture", steps_heading, "## Risks & Edge Cases", "## Test Plan"})
    if (!contains(content, heading)) return Outcome::failure(fmt::format("the plan lacks the heading \"{}\"", heading));
  if (contains_any(content, {"[What problem", "[How should", "[Step 1", "[What could", "[How will"}))
    return Outcome::failure("the plan still holds a placeholder of the template");
  if (plan_step_subjects(content).empty()) return Outcome::failure("the plan has no numbered implementation step");
  return Outcome::success();
}

Strings plan_step_subjects(std::string_view content) {
  // Takes `1. Add a table` and `2) Run tests`. The lookahead refuses a decimal such as `1.5
  // times`, and a text that opens with a bracket is refused too, like the template's `[Step 1`.
  static const Regex numbered(R"(\s*\d+[.)](?!\d)\s*([^\s\[].*))");
  Strings subjects;
  bool in_section = false;
  for (const std::string_view line : line_views(content)) {
    // Another second-level heading ends the section, but a `### ` heading inside it does not, as
    // it does not start with `## `.
    if (contains(line, steps_heading) || line.starts_with("## ")) in_section = contains(line, steps_heading);
    // The cut subject is what the step stores, so a resubmitted plan still matches its existing
    // steps by equality.
    if (const auto match = in_section ? numbered.match(line) : std::nullopt)
      subjects.push_back(trim(first_chars(match->view(1), step_subject_chars)));
  }
  return subjects;
}

void submit_revision(const std::string& work_id, const Path& cwd) {
  GraphStore store(cwd);
  store.transaction([&] {
    const std::optional<Revision> revision = get_revision(work_id, require_work(work_id, cwd).current_revision, cwd);
    if (!revision) throw WorkGraphError("the work item has no plan");
    // Checked before the steps are touched, so a plan that is refused neither creates nor deletes
    // any.
    if (const Outcome plan = check_plan(revision->content); !plan) throw WorkGraphError(plan.message);
    sync_plan_steps(work_id, plan_step_subjects(revision->content), cwd);
    store.record(work_id, "revision.submitted", Json::object({{"revision", revision->revision}}));
    update_work(work_id, WorkStatus::review_pending, cwd);
  });
}

void approve_revision(const std::string& work_id, int64_t revision, const std::string& content_sha, const Path& cwd) {
  GraphStore store(cwd);
  store.transaction([&] {
    const WorkItem work = require_work(work_id, cwd);
    // The caller passes the number and digest of the text that was reviewed. A newer revision, a
    // changed text or a second approval, which finds the item already executing, all end in the
    // conflict.
    if (work.status != WorkStatus::review_pending || !intact_revision(work, revision, content_sha, cwd))
      throw WorkGraphConflict("the plan changed during review");
    store.execute("UPDATE work_items SET approved_revision = ?, approved_sha = ? WHERE id = ?",
                  {revision, content_sha, work_id});
    store.record(work_id, "revision.approved", Json::object({{"revision", revision}, {"sha", content_sha}}));
    update_work(work_id, WorkStatus::executing, cwd);
  });
}

std::string approved_plan_context(const Path& cwd, const std::string& session_id) {
  const std::optional<WorkItem> work = get_active_work(cwd, session_id);
  if (!work || !work->is_running() || work->approved_revision == 0) return {};
  // Approval alone is not enough: the approved revision must still be the current one and match
  // its digest, or the model is given no plan.
  const std::optional<Revision> revision = intact_revision(*work, work->approved_revision, work->approved_sha, cwd);
  if (!revision) return {};
  // A long plan is cut at 24,000 characters, while the digest still stands for the whole text.
  return fmt::format(
      "<approved_work_plan id=\"{}\" revision=\"{}\" sha=\"{}\">\n{}\n</approved_work_plan>\n"
      "Execute only this approved revision. If it must change, stop and request a new plan revision.",
      work->id, revision->revision, work->approved_sha, first_chars(revision->content, context_plan_chars));
}

}  // namespace qorvane::work
