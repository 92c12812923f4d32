/*
 * Appends numbered JSON lines to the project's event file and answers questions about recovery by
 * reading that file from its end. A run's admission and its end are paired by run id, so an
 * admission with no later end marks a run that was cut off. Turn ends are synced before `append`
 * returns, whereas admissions are synced in the background, with `wait_until_on_disk` as the
 * barrier for work that relies on them.
 */
#include "runtime/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/thread.hpp"
#include "foundation/json_store.hpp"
#include "foundation/project.hpp"
#include "gateway/device.hpp"

namespace qorvane::runtime::journal {
namespace {

constexpr std::string_view file_name = "events.jsonl";
constexpr std::string_view run_admitted = "prompt_admitted";
constexpr std::string_view run_ended = "turn_ended";
constexpr off_t tail_window = 65536;

/// Hands the file's lines to `visit`, last first, until it returns true. Reads no byte twice.
void visit_lines_backwards(const Path& path, const std::function<bool(std::string_view)>& visit) {
  if (!is_file(path)) return;
  const Fd file = open_file(path, O_RDONLY);
  std::string unfinished;
  for (off_t end = lseek(file.get(), 0, SEEK_END); end > 0;) {
    // The window grows with the unfinished line, so a very long line takes few passes: reads of
    // 64, 64 and 128 KiB cover 256 KiB.
    const off_t start = std::max<off_t>(0, end - std::max(tail_window, static_cast<off_t>(unfinished.size())));
    lseek(file.get(), start, SEEK_SET);
    const std::string text = read_all(file.get(), static_cast<size_t>(end - start)) + unfinished;
    std::string_view rest = text;
    // Text of "bc", newline, "de", newline yields an empty line, then "de", and leaves "bc", whose
    // beginning may lie in the previous window. Visitors must therefore accept empty lines.
    for (size_t cut; (cut = rest.rfind('\n')) != rest.npos; rest = rest.substr(0, cut))
      if (visit(rest.substr(cut + 1))) return;
    unfinished = rest;
    end = start;
  }
  // The file's first line has no newline before it, so it is still waiting here.
  visit(unfinished);
}

int64_t last_recorded_seq(const Path& path) {
  int64_t seq = 0;
  best_effort("read the journal's last number", [&] {
    visit_lines_backwards(path, [&](std::string_view line) {
      // A line that does not parse counts as 0, so a record cut short by a crash is passed over
      // for the one before it.
      seq = Json::parse_or_null(line)["seq"].as_int();
      return seq != 0;
    });
  });
  return seq;
}

bool needs_sync(std::string_view type) {
  // Run boundaries are synced in any case; other records are when the variable, once trimmed, is
  // neither blank nor "0".
  return type == run_admitted || type == run_ended || !is_one_of(trim(env::get("QORVANE_EVENT_FSYNC")), {"", "0"});
}

/// The admissions' syncs under way.
Locked<std::vector<Event>>& syncs_under_way() {
  static Locked<std::vector<Event>> syncs;
  return syncs;
}

void sync_in_background(const Path& path) {
  // The event is in the list before `append` returns, so a wait that follows on the same thread
  // cannot miss this sync.
  syncs_under_way().lock()->push_back(run_in_background("journal-sync", [path] {
    // A descriptor of its own will do, since fsync flushes the file's data whichever descriptor
    // wrote it.
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() >= 0) ::fsync(file.get());  // as for any record, a failed sync is no failed write
  }));
}

void mark_gaps(std::string_view type, Json& fields) {
  const Strings gaps = schema_gaps(type, fields);
  // The record is written despite its gaps: the missing names are added to it and listed under
  // `_schema_gap`.
  for (const std::string& name : gaps) fields.slot(name);
  if (!gaps.empty()) fields.set("_schema_gap", gaps);
}

int64_t write_record(std::string_view type, Json fields) {
  static Locked<std::map<Path, int64_t>> last_seq;
  mark_gaps(type, fields);
  const Path path = foundation::ensure_project_dir() / file_name;

  // Held until the line is appended, so that within this process the lines enter the file in the
  // order of their numbers.
  const auto counters = last_seq.lock();
  const auto [counter, first_use] = counters->try_emplace(path, 0);
  // The file is searched for its last number on the first write to each path; after that the
  // counter in memory is used.
  if (first_use) counter->second = last_recorded_seq(path);
  // A failed append still uses up its number: if 42 cannot be written, the next record is 43.
  const int64_t seq = ++counter->second;
  Json record = Json::object(
      {{"event_id", replace_all(random_uuid(), "-", "")}, {"seq", seq}, {"type", type}, {"ts", unix_time()}});
  // Set after the four fields above, so a caller's field of the same name replaces them.
  for (auto& [name, value] : fields.mutable_members()) record.set(name, std::move(value));
  const bool sync = needs_sync(type);
  const bool sync_later = sync && type == run_admitted;
  if (!foundation::append_json_line(path, record, {.sync = sync && !sync_later})) return -1;
  if (sync_later) sync_in_background(path);
  return seq;
}

}  // namespace

int64_t append(std::string_view type, Json fields) {
  int64_t seq = -1;
  best_effort("write a journal record", [&] { seq = write_record(type, std::move(fields)); });
  return seq;
}

void wait_until_on_disk() {
  // Taken as a copy: another thread that waits meanwhile must still find the syncs it has to wait for.
  const std::vector<Event> syncs = *syncs_under_way().lock();
  for (const Event& sync : syncs) sync.wait();
  // Removes finished syncs alone; one that another thread started during the wait stays for the
  // next caller.
  std::erase_if(*syncs_under_way().lock(), [](const Event& sync) { return sync.is_set(); });
}

Strings schema_gaps(std::string_view type, const Json& fields) {
  Strings names = data_json("journal/required_fields.json")[type].strings();
  // Null and the empty string count as lacking, while 0 and false count as present.
  std::erase_if(names, [&](const std::string& name) { return !fields[name].is_null() && fields[name] != Json(""); });
  return names;
}

Path path() { return foundation::project_file(file_name); }

Json::Array recent_admissions(size_t count) {
  Json::Array found;
  const auto visit = [&](std::string_view line) {
    // The text search spares parsing most other lines. The type is still checked, because the word
    // may occur inside another record's field.
    auto record = contains(line, run_admitted) ? Json::try_parse(line) : std::nullopt;
    if (record && (*record)["type"].str() == run_admitted) found.push_back(std::move(*record));
    return found.size() >= count;
  };
  best_effort("read the journal", [&] { visit_lines_backwards(path(), visit); });
  std::ranges::reverse(found);
  return found;
}

std::optional<Json> last_incomplete_task() {
  std::optional<Json> found;
  // Records of older versions have no run id; their one shared entry is the empty id.
  std::set<std::string> closed_runs;
  const auto visit = [&](std::string_view line) {
    if (!contains_any(line, {run_admitted, run_ended})) return false;
    Json record = Json::parse_or_null(line);
    const std::string run_id = record["run_id"].text();
    // Reading backwards meets a run's end before its admission. With A admitted, B admitted and B
    // ended, B is closed first, its admission is skipped, and A is returned.
    if (record["type"].str() == run_ended) closed_runs.insert(run_id);
    if (record["type"].str() == run_admitted && !closed_runs.contains(run_id)) found = std::move(record);
    return found.has_value();
  };
  best_effort("read the journal", [&] { visit_lines_backwards(path(), visit); });
  return found;
}

int64_t acknowledge_incomplete(const Json& admission, std::string_view reason) {
  Json fields = Json::object({{"reason", reason},
                              {"session_id", admission["session_id"].text()},
                              {"recovered_event_id", admission["event_id"].text()}});
  // The same run id is what makes `last_incomplete_task` skip the admission later. Without one,
  // the new record closes the shared empty id.
  if (admission["run_id"].truthy()) fields.set("run_id", admission["run_id"]);
  return append(run_ended, std::move(fields));
}

bool owner_process_is_alive(const Json& admission) {
  // A pid from another host cannot be checked here, so its process is taken to be alive.
  if (admission["hostname"].truthy() && admission["hostname"].text() != gateway::host_name()) return true;
  const int64_t pid = admission["pid"].to_int().value_or(0);
  // A missing pid reads as 0 and is not alive, and this process does not count as an owner. The
  // upper bound protects the cast: 4294967297 would narrow to 1.
  return pid > 0 && pid <= INT_MAX && pid != getpid() && process_exists(static_cast<pid_t>(pid));
}

Json owner_fields() { return Json::object({{"pid", getpid()}, {"hostname", gateway::host_name()}}); }

}  // namespace qorvane::runtime::journal
