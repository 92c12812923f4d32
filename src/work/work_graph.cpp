/*
 * Reads and writes work items through GraphStore objects opened where they are needed, and notes a
 * session's chosen item in `active_work`. Changes run inside `transaction`, and those to an item
 * itself are paired with `record`, which adds the event that work_history later reads. Functions
 * here call one another inside a transaction and open a further GraphStore on the same `cwd`
 * there, so nested use has to keep working. An item belongs to the session in its `session_id`,
 * and set_active_work checks this before it stores a choice.
 */
#include "work/work_graph.hpp"

#include "base/enum_names.hpp"
#include "base/hash.hpp"
#include "work/graph_store.hpp"
#include "work/steps.hpp"

namespace qorvane::work {
namespace {

// The order is that of WorkStatus. The `status` column holds these words, so after a rename a
// stored old word would no longer parse and item_from_row would read the row as a draft.
constexpr EnumNames<WorkStatus, 6> statuses{
    {"DRAFT", "REVIEW_PENDING", "EXECUTING", "VERIFYING", "COMPLETED", "CANCELLED"}};

// An unknown status word becomes draft, which counts as neither running nor closed.
// `workflow_state` is JSON text in the table and is parsed here.
WorkItem item_from_row(const Json& row) {
  return {.id = row["id"].str(),
          .session_id = row["session_id"].str(),
          .objective = row["objective"].str(),
          .status = statuses.parse(row["status"].str()).value_or(WorkStatus::draft),
          .current_revision = row["current_revision"].as_int(),
          .approved_revision = row["approved_revision"].as_int(),
          .approved_sha = row["approved_sha"].str(),
          .workflow_template = row["workflow_template"].str(),
          .workflow_phase = row["workflow_phase"].str(),
          .workflow_state = Json::parse_or_null(row["workflow_state"].str()),
          .created_at = row["created_at"].as_double(),
          .updated_at = row["updated_at"].as_double()};
}

std::optional<WorkItem> first_item(const Json::Array& rows) {
  return rows.empty() ? std::nullopt : std::optional(item_from_row(rows.front()));
}

// Takes the first match from list_work, which is sorted by latest change, so the session gets its
// most recently changed running task list. has_own_objective keeps plans and workflows out.
// Without a match the session is left with no active item, and the empty session never gets a
// replacement.
void return_to_tasks(const std::string& session_id, const std::string& left_id, const Path& cwd) {
  if (session_id.empty()) return;
  for (const WorkItem& work : list_work(cwd)) {
    if (work.session_id == session_id && work.id != left_id && work.is_running() && !work.has_own_objective())
      return set_active_work(work.id, cwd, session_id);
  }
}

}  // namespace

std::string_view to_string(WorkStatus status) { return statuses.name(status); }

WorkItem require_work(const std::string& work_id, const Path& cwd) {
  if (auto work = get_work(work_id, cwd)) return std::move(*work);
  throw WorkGraphError("Work item not found: " + work_id);
}

WorkItem create_work(const std::string& objective, WorkStatus status, const Path& cwd, const std::string& session_id) {
  const std::string id = "w-" + random_hex(10);
  GraphStore store(cwd);
  return store.transaction([&] {
    // The four plain `?` take the numbers 1 to 4 and `?5` is used twice, so both times come from
    // one unix_time() value.
    store.execute(
        "INSERT INTO work_items (id, session_id, objective, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?5, "
        "?5)",
        {id, session_id, trim(objective), to_string(status), unix_time()});
    store.record(id, "work.created");
    // Looks the item up and throws if it is not there, so the insert has to come first.
    set_active_work(id, cwd, session_id);
    return require_work(id, cwd);
  });
}

std::optional<WorkItem> get_work(const std::string& work_id, const Path& cwd) {
  return first_item(GraphStore(cwd).query("SELECT * FROM work_items WHERE id = ?", {Json(work_id)}));
}

// The join drops a choice whose item has no row, which then reads as no active item.
std::optional<WorkItem> get_active_work(const Path& cwd, const std::string& session_id) {
  return first_item(GraphStore(cwd).query(
      "SELECT w.* FROM active_work a JOIN work_items w ON w.id = a.work_id WHERE a.session_id = ?",
      {Json(session_id)}));
}

void set_active_work(const std::string& work_id, const Path& cwd, const std::string& session_id) {
  GraphStore store(cwd);
  if (work_id.empty()) {
    // Looks first, so that clearing a choice that was never made starts no transaction.
    if (get_active_work(cwd, session_id))
      store.transaction([&] { store.execute("DELETE FROM active_work WHERE session_id = ?", {Json(session_id)}); });
    return;
  }
  // An unknown id throws whatever the session is. The empty session skips the ownership test and
  // may choose an item of any session.
  if (require_work(work_id, cwd).session_id != session_id && !session_id.empty())
    throw WorkGraphError("Work item not found in session: " + work_id);
  store.transaction([&] { store.execute("INSERT OR REPLACE INTO active_work VALUES (?, ?)", {session_id, work_id}); });
}

void leave_work(const std::string& work_id, const Path& cwd) {
  GraphStore store(cwd);
  store.transaction([&] {
    // Must be read before the delete, which removes the rows that name these sessions.
    const Json::Array left = store.query("SELECT session_id FROM active_work WHERE work_id = ?", {Json(work_id)});
    store.execute("DELETE FROM active_work WHERE work_id = ?", {Json(work_id)});
    for (const Json& row : left) return_to_tasks(row["session_id"].str(), work_id, cwd);
  });
}

WorkItem resume_work(const std::string& work_id, const Path& cwd, const std::string& session_id) {
  require_work(work_id, cwd);
  GraphStore store(cwd);
  return store.transaction([&] {
    // The order matters: leave_work first gives the sessions that had the item their task lists
    // back, and the new `session_id` must be stored before set_active_work, which refuses an item
    // of another session.
    leave_work(work_id, cwd);
    store.execute("UPDATE work_items SET session_id = ? WHERE id = ?", {session_id, work_id});
    store.record(work_id, "work.resumed");
    set_active_work(work_id, cwd, session_id);
    return require_work(work_id, cwd);
  });
}

std::vector<WorkItem> list_work(const Path& cwd) {
  std::vector<WorkItem> items;
  for (const Json& row : GraphStore(cwd).query("SELECT * FROM work_items ORDER BY updated_at DESC"))
    items.push_back(item_from_row(row));
  return items;
}

void update_work(const std::string& work_id, WorkStatus status, const Path& cwd) {
  // An unchanged status adds no event to the history. Any other change of status is accepted here.
  if (require_work(work_id, cwd).status == status) return;
  GraphStore store(cwd);
  store.transaction([&] {
    store.execute("UPDATE work_items SET status = ? WHERE id = ?", {to_string(status), work_id});
    store.record(work_id, "work.updated", Json::object({{"status", to_string(status)}}));
  });
}

void update_work_workflow(const std::string& work_id, const std::string& workflow_template, const std::string& phase,
                          const Json& state, const Path& cwd) {
  require_work(work_id, cwd);
  GraphStore store(cwd);
  store.transaction([&] {
    store.execute("UPDATE work_items SET workflow_template = ?, workflow_phase = ?, workflow_state = ? WHERE id = ?",
                  {workflow_template, phase, state.dump(), work_id});
    // The event carries the phase alone, and is added even if the values are the same as before.
    store.record(work_id, "workflow.updated", Json::object({{"phase", phase}}));
  });
}

void complete_finished_work(const Path& cwd, const std::string& session_id) {
  const std::optional<WorkItem> work = get_active_work(cwd, session_id);
  if (!work || !work->is_running()) return;
  GraphStore(cwd).transaction([&] {
    // An item without steps is completed too, as none_of is true for an empty list.
    if (std::ranges::none_of(list_steps(work->id, cwd), &Step::is_open))
      update_work(work->id, WorkStatus::completed, cwd);
  });
}

std::vector<WorkEvent> work_history(const std::string& work_id, const Path& cwd, int limit) {
  std::vector<WorkEvent> events;
  // Descending order lets LIMIT keep the newest events, and the reverse below restores time order:
  // of events 1 to 5 with limit 2, the rows 5, 4 are returned as 4, 5.
  for (const Json& row :
       GraphStore(cwd).query("SELECT * FROM events WHERE work_id = ? ORDER BY seq DESC LIMIT ?", {work_id, limit}))
    events.push_back({row["type"].str(), Json::parse_or_null(row["detail"].str()), row["at"].as_double()});
  std::ranges::reverse(events);
  return events;
}

}  // namespace qorvane::work
