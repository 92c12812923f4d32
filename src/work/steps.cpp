/*
 * Keeps the steps of a work item in the store and guards the rules on their statuses and
 * dependencies. Reading goes through list_steps, which builds a Step from each row and then links
 * notes, blockers and children. Creating or updating a step and adding a dependency run in a
 * transaction that reads the list again with deleted steps included, checks the request against
 * it, and only then writes the change and records an event.
 */
#include "work/steps.hpp"

#include "base/enum_names.hpp"
#include "base/lists.hpp"
#include "work/graph_store.hpp"

namespace qorvane::work {
namespace {

// These words are also what the status column holds: update_step writes them and step_from_row
// parses them. A stored word that is not in the list reads back as pending.
constexpr EnumNames<StepStatus, 6> statuses{{"pending", "in_progress", "blocked", "completed", "skipped", "deleted"}};
constexpr int full_progress = 100;

// A blocked step cannot be completed directly and has to pass through another status first. A
// completed step reopens only to in_progress, a skipped one only to pending, and nothing leads out
// of deleted.
bool may_become(StepStatus from, StepStatus to) {
  using enum StepStatus;
  if (from == to) return true;
  switch (from) {
    case pending:
    case in_progress:
      return true;
    case blocked:
      return to != completed;
    case completed:
      return to == in_progress || to == deleted;
    case skipped:
      return to == pending || to == deleted;
    case deleted:
      return false;
  }
  return false;
}

// blocked_by, blocks, children and notes stay empty until link_steps fills them. Metadata that
// does not parse becomes an empty object instead of failing the whole list.
Step step_from_row(const Json& row) {
  return {.work_id = row["work_id"].str(),
          .id = row["id"].str(),
          .subject = row["subject"].str(),
          .description = row["description"].str(),
          .status = statuses.parse(row["status"].str()).value_or(StepStatus::pending),
          .progress = static_cast<int>(row["progress"].as_int()),
          .parent_id = row["parent_id"].str(),
          .owner_agent_id = row["owner_agent_id"].str(),
          .parent_agent_id = row["parent_agent_id"].str(),
          .metadata = Json::try_parse(row["metadata"].str()).value_or(Json::object()),
          .session_only = row["session_only"].truthy(),
          .created_at = row["created_at"].as_double(),
          .updated_at = row["updated_at"].as_double(),
          .session_id = row["session_id"].str()};
}

/// Fills in what the other tables and the other steps say about each step.
void link_steps(Steps& steps, GraphStore& store, const std::string& work_id) {
  // Holds pointers into `steps`, so the vector must not grow or shrink while the map is in use.
  std::map<std::string, Step*> by_id;
  for (Step& step : steps) by_id[step.id] = &step;
  const auto append = [&](const std::string& id, Strings Step::* list, const std::string& value) {
    if (const auto found = by_id.find(id); found != by_id.end()) (found->second->*list).push_back(value);
  };
  // Each row fills both ends: step 3 with blocker 1 puts "1" into blocked_by of 3 and "3" into
  // blocks of 1.
  for (const Json& row : store.query("SELECT * FROM dependencies WHERE work_id = ? ORDER BY rowid", {Json(work_id)})) {
    append(row["step_id"].str(), &Step::blocked_by, row["blocker_id"].str());
    append(row["blocker_id"].str(), &Step::blocks, row["step_id"].str());
  }
  for (const Json& row : store.query("SELECT * FROM step_notes WHERE work_id = ? ORDER BY rowid", {Json(work_id)}))
    append(row["step_id"].str(), &Step::notes, row["text"].str());
  for (const Step& step : steps) append(step.parent_id, &Step::children, step.id);
}

Step require_step(const Steps& steps, const std::string& id) {
  if (const Step* step = find_step(steps, id)) return *step;
  throw WorkGraphError("Step not found: " + id);
}

// Regular and session-only steps are numbered apart: with 1, 2 and s1 present, the next ids are 3
// and s2. create_step passes deleted steps too, so that their numbers are not given out again.
std::string next_step_id(const Steps& steps, bool session_only) {
  int64_t highest = 0;
  for (const Step& step : steps)
    if (step.session_only == session_only) highest = std::max(highest, step.number());
  return fmt::format("{}{}", session_only ? "s" : "", highest + 1);
}

void require_metadata(const Json& metadata) {
  if (!metadata.is_null() && !metadata.is_object()) throw WorkGraphError("metadata must be an object");
}

std::string checked_subject(std::string_view subject) {
  if (is_blank(subject)) throw WorkGraphError("step subject is required");
  return trim(subject);
}

void apply_status(Step& step, const StepChange& change, const Steps& steps) {
  using enum StepStatus;
  const StepStatus from = step.status;
  // An empty progress compares as less than 100, so it completes nothing. Progress 100 alone
  // completes the step, while 100 together with in_progress leaves it running at 100, because a
  // given status wins.
  const StepStatus to = change.status.value_or(change.progress >= full_progress ? completed : from);
  if (!may_become(from, to))
    throw WorkGraphConflict(fmt::format("invalid step transition: {} -> {}", to_string(from), to_string(to)));
  // Blockers matter only on entering in_progress or completed, so a step that waits can still be
  // skipped or deleted.
  if (to != from && (to == in_progress || to == completed))
    if (const Strings blockers = open_blockers(step, steps); !blockers.empty())
      throw WorkGraphConflict("step is blocked by incomplete step(s): " + join(blockers, ", "));

  step.status = to;
  // The order decides the result: reopening resets to 0, a given progress then replaces that, and
  // a completed step ends at 100 whatever was given. Reopening with 40 gives 40.
  if (from == completed && to == in_progress) step.progress = 0;
  if (change.progress) step.progress = static_cast<int>(std::clamp<int64_t>(*change.progress, 0, full_progress));
  if (to == completed) step.progress = full_progress;
}

// Walks blocked_by outwards from `id`, with `reached` as both queue and visited list. It is
// indexed because push_back may move its elements, and the has_item test keeps a step from being
// queued twice.
bool depends_on(const Steps& steps, const std::string& id, const std::string& blocker_id) {
  Strings reached{id};
  for (size_t i = 0; i < reached.size(); ++i)
    for (const std::string& next : require_step(steps, reached[i]).blocked_by)
      if (!has_item(reached, next)) reached.push_back(next);
  return has_item(reached, blocker_id);
}

}  // namespace

std::string_view to_string(StepStatus status) { return statuses.name(status); }
std::optional<StepStatus> parse_step_status(std::string_view text) { return statuses.parse(text); }

bool Step::is_open() const {
  return status != StepStatus::completed && status != StepStatus::skipped && status != StepStatus::deleted;
}

// An id without a number, which a caller may pass in NewStep, gives 0 and so does not raise the
// next free id.
int64_t Step::number() const { return parse_int(remove_prefix(id, "s")).value_or(0); }

Json Step::to_json() const {
  const auto or_null = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
  Strings blocked = blocks;
  // A parent's record also shows its children under "blocks". A child that depends on its parent
  // as well would appear twice, hence unique_items: blocks 4 and children 4, 5 give 4, 5.
  blocked.insert(blocked.end(), children.begin(), children.end());
  return Json::object({{"work_id", work_id},
                       {"id", id},
                       {"subject", subject},
                       {"description", description},
                       {"status", to_string(status)},
                       {"progress", progress},
                       {"parent_id", or_null(parent_id)},
                       {"owner_agent_id", or_null(owner_agent_id)},
                       {"parent_agent_id", or_null(parent_agent_id)},
                       {"metadata", metadata},
                       {"notes", notes},
                       {"result", ""},
                       {"session_only", session_only},
                       {"created_at", created_at},
                       {"updated_at", updated_at},
                       {"session_id", or_null(session_id)},
                       {"blockedBy", blocked_by},
                       {"blocks", unique_items(blocked)},
                       {"children", children},
                       {"created", created_at},
                       {"updated", updated_at}});
}

Json::Array to_json(const Steps& steps) {
  Json::Array records;
  for (const Step& step : steps) records.push_back(step.to_json());
  return records;
}

size_t count_closed(const Steps& steps) {
  return steps.size() - static_cast<size_t>(std::ranges::count_if(steps, &Step::is_open));
}

const Step* find_step(const Steps& steps, std::string_view id) { return find_by(steps, &Step::id, id); }

Strings open_blockers(const Step& step, const Steps& steps) {
  Strings blockers = step.blocked_by;
  // A blocker that is missing from `steps` stays in the result as open. Pass a list that includes
  // deleted steps, or a deleted blocker would still hold the step back.
  std::erase_if(blockers, [&](const std::string& id) {
    const Step* blocker = find_step(steps, id);
    return blocker && !blocker->is_open();
  });
  return blockers;
}

Step create_step(const std::string& work_id, const NewStep& step, const Path& cwd) {
  const std::string subject = checked_subject(step.subject);
  require_metadata(step.metadata);
  require_work(work_id, cwd);
  GraphStore store(cwd);
  return store.transaction([&] {
    const Steps steps = list_steps(work_id, cwd, true);
    if (!step.parent_id.empty() && !find_step(steps, step.parent_id))
      throw WorkGraphError("Parent step not found: " + step.parent_id);
    const std::string id = or_default(step.id, next_step_id(steps, step.session_only));
    // ?10 is bound once and used for both times, so a new step has equal created_at and
    // updated_at. Status and progress are left to the table's defaults, which the read below
    // brings into the result.
    store.execute(
        "INSERT INTO steps (work_id, id, subject, description, parent_id, owner_agent_id, parent_agent_id, metadata, "
        "session_only, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?10, ?10)",
        {work_id, id, subject, step.description, step.parent_id, step.owner_agent_id, step.parent_agent_id,
         Json::object().merge(step.metadata), step.session_only, unix_time()});
    store.record(work_id, "step.created", Json::object({{"step", id}, {"subject", subject}}));
    return require_step(list_steps(work_id, cwd), id);
  });
}

Step update_step(const std::string& work_id, const std::string& step_id, const StepChange& change, const Path& cwd) {
  require_metadata(change.metadata);
  require_work(work_id, cwd);
  GraphStore store(cwd);
  return store.transaction([&] {
    const Steps steps = list_steps(work_id, cwd, true);
    Step step = require_step(steps, step_id);
    apply_status(step, change, steps);
    if (change.subject) step.subject = checked_subject(*change.subject);
    if (change.description) step.description = *change.description;
    step.metadata.merge(change.metadata);
    // Even a change with nothing in it moves updated_at and records an event.
    step.updated_at = unix_time();
    store.execute(
        "UPDATE steps SET subject = ?, description = ?, status = ?, progress = ?, metadata = ?, updated_at = ? "
        "WHERE work_id = ? AND id = ?",
        {step.subject, step.description, to_string(step.status), step.progress, step.metadata, step.updated_at, work_id,
         step_id});
    if (!is_blank(change.note)) {
      // Pushed onto the copy as well, so the returned step shows the note without another read.
      step.notes.push_back(trim(change.note));
      store.execute("INSERT INTO step_notes VALUES (?, ?, ?, ?)",
                    {work_id, step_id, step.notes.back(), step.updated_at});
    }
    store.record(work_id, "step.updated", Json::object({{"step", step_id}, {"status", to_string(step.status)}}));
    return step;
  });
}

void add_dependency(const std::string& work_id, const std::string& step_id, const std::string& blocker_id,
                    const Path& cwd) {
  if (step_id == blocker_id) throw WorkGraphError("a step cannot depend on itself");
  GraphStore store(cwd);
  store.transaction([&] {
    const Steps steps = list_steps(work_id, cwd, true);
    if (!find_step(steps, step_id) || !find_step(steps, blocker_id))
      throw WorkGraphError("dependency references a missing step");
    // Asked from the blocker's side: if 1 already waits for 2, making 1 a blocker of 2 finds 2
    // among what 1 depends on and is refused.
    if (depends_on(steps, blocker_id, step_id)) throw WorkGraphConflict("dependency would create a cycle");
    // OR IGNORE lets a pair that is already there pass without an error; the event is recorded all
    // the same.
    store.execute("INSERT OR IGNORE INTO dependencies VALUES (?, ?, ?)", {work_id, step_id, blocker_id});
    store.record(work_id, "dependency.added", Json::object({{"step", step_id}, {"blocker", blocker_id}}));
  });
}

void remove_dependency(const std::string& work_id, const std::string& step_id, const std::string& blocker_id,
                       const Path& cwd) {
  GraphStore store(cwd);
  store.transaction([&] {
    store.execute("DELETE FROM dependencies WHERE work_id = ? AND step_id = ? AND blocker_id = ?",
                  {work_id, step_id, blocker_id});
    store.record(work_id, "dependency.removed", Json::object({{"step", step_id}, {"blocker", blocker_id}}));
  });
}

Steps list_steps(const std::string& work_id, const Path& cwd, bool include_deleted) {
  GraphStore store(cwd);
  Steps steps;
  for (const Json& row : store.query("SELECT s.*, w.session_id FROM steps s JOIN work_items w ON w.id = s.work_id "
                                     "WHERE w.id = ? ORDER BY s.rowid",
                                     {Json(work_id)}))
    steps.push_back(step_from_row(row));
  link_steps(steps, store, work_id);
  // Removed only after linking, so a remaining step can still name a deleted one in blocked_by,
  // blocks or children.
  if (!include_deleted) std::erase_if(steps, [](const Step& step) { return step.status == StepStatus::deleted; });
  return steps;
}

void drop_session_steps(const std::string& work_id, const Path& cwd) {
  GraphStore store(cwd);
  // Deletes the rows instead of marking them deleted, whichever process made them, so their
  // numbers can be given out again.
  store.transaction([&] { store.execute("DELETE FROM steps WHERE work_id = ? AND session_only", {Json(work_id)}); });
}

}  // namespace qorvane::work
