#include "workflow/store/run_store.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <set>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/sort.hpp"
#include "base/text.hpp"
#include "foundation/project.hpp"
#include "terminal/process_table.hpp"
#include "workflow/store/store_file.hpp"

namespace qorvane::workflow {
namespace {

Path store_dir(const Path& project) {
  const Path base = project.empty() ? Path(foundation::live_cwd()) : real_path(absolute_path(project));
  const Path directory = base / foundation::project_dir_name;
  make_dirs(directory);
  return directory;
}

const std::vector<std::string> finished_statuses = {"completed", "failed", "cancelled", "interrupted"};

store::StoreFile runs_store(const Path& project) {
  const Path path = run_store_path(project);
  return {path, "runs",
          store::Archive{.directory = run_archive_path(project),
                         .keep_finished = kept_finished_runs,
                         .keep_bytes = kept_finished_bytes,
                         .finished = finished_statuses,
                         .summary_fields = {"runId", "kind", "source", "status", "currentNode", "createdAt",
                                            "updatedAt", "parentRun", "node"},
                         .spill_bytes = spilled_store_bytes.load()}};
}
store::StoreFile cache_store(const Path& project) { return {node_cache_path(project), "entries"}; }

/// The store's runs and a backlog's, read in the order in which a move takes runs: a backlog found before
/// the store still holds every run that it was made with, and one that was set aside while the store was
/// read is there after it. The archive, which runs reach last, is to be read after both.
struct Places {
  Json store;
  std::shared_ptr<const Json> backlog;
  const Json& in_backlog(std::string_view id) const {
    static const Json none;
    return backlog ? (*backlog)[id] : none;
  }
};

Places read_places(const store::StoreFile& store) {
  auto backlog = store.backlog();
  Json runs = store.read().take("runs");
  if (!backlog) backlog = store.backlog();
  return {std::move(runs), std::move(backlog)};
}

/// Whether a backlog's copy of a run is to be shown over the archive's: a run goes on from its backlog copy,
/// and only a later write archives it.
bool backlog_newer(const Json& in_backlog, const Json& archived) {
  return in_backlog.is_object() && in_backlog["updatedAt"].as_double() > archived["updatedAt"].as_double();
}

/// The store's runs and the archive's, newest `updatedAt` first; the archived ones whole or summarised. Each
/// run once: the store's copy, else the later of the archive's and a backlog's.
std::vector<Json> all_runs(const Path& project, bool summaries) {
  const store::StoreFile store = runs_store(project);
  return store.read_consistently([&] {
    const Places places = read_places(store);
    const Strings stored = places.store.keys();
    const store::ArchivedRecords archived =
        summaries ? store.archived_summaries(stored) : store.archived_records(stored);
    std::vector<Json> runs;
    for (const auto& [id, run] : places.store.members()) {
      if (run.is_object()) runs.push_back(run);
    }
    for (const auto& [id, run] : archived) {
      const Json& in_backlog = places.in_backlog(id);
      runs.push_back(backlog_newer(in_backlog, run) ? in_backlog : run);
    }
    if (places.backlog) {
      std::set<std::string, std::less<>> seen(stored.begin(), stored.end());
      for (const auto& [id, run] : archived) seen.insert(id);
      for (const auto& [id, run] : places.backlog->members()) {
        if (run.is_object() && !seen.contains(id)) runs.push_back(run);
      }
    }
    stable_sort_by(runs, [](const Json& run) { return run["updatedAt"].as_double(); }, std::greater<>());
    return runs;
  });
}

}  // namespace

Path run_store_path(const Path& project) { return store_dir(project) / "workflow_runs.json"; }
Path node_cache_path(const Path& project) { return store_dir(project) / "zrn_cache.json"; }
Path run_archive_path(const Path& project) { return store_dir(project) / "workflow_runs.archive"; }

Json new_run(std::string_view kind, std::string_view source, const Json& inputs, const Path& project,
             const Json& fields) {
  const double now = unix_time();
  Json run = Json::object({{"runId", fmt::format("{}-{}", kind, random_hex(12))},
                           {"kind", kind},
                           {"source", source},
                           {"status", "running"},
                           {"inputs", inputs.is_object() ? inputs : Json::object()},
                           {"currentNode", nullptr},
                           {"nodeOutputs", Json::object()},
                           {"agentOutputs", Json::object()},
                           {"loopCounts", Json::object()},
                           {"history", Json::array()},
                           {"pendingInterrupt", nullptr},
                           {"checkpoints", Json::array()},
                           {"createdAt", now},
                           {"updatedAt", now}});
  for (const auto& [key, value] : fields.members()) run.set(key, value);
  return save_run(run, project);
}

std::vector<Json> list_runs(const Path& project) { return all_runs(project, false); }
std::vector<Json> list_run_summaries(const Path& project) { return all_runs(project, true); }

std::optional<Json> load_run(std::string_view run_id, const Path& project) {
  const store::StoreFile store = runs_store(project);
  return store.read_consistently([&]() -> std::optional<Json> {
    Places places = read_places(store);
    // The store's copy, then the later of the archive's and a backlog's (which was the store's).
    if (places.store.has(run_id)) {
      Json run = places.store.take(run_id);
      if (!run.is_object()) return std::nullopt;
      return run;
    }
    const Json& in_backlog = places.in_backlog(run_id);
    auto archived = store.archived(run_id);
    if (archived && !backlog_newer(in_backlog, *archived)) return archived;
    if (!in_backlog.is_object()) return std::nullopt;
    return in_backlog;
  });
}

std::vector<Json> live_runs(const Path& project) {
  const store::StoreFile store = runs_store(project);
  return store.read_consistently([&] {
    std::vector<Json> runs;
    const Places places = read_places(store);
    for (const auto& [id, run] : places.store.members()) {
      if (run.is_object()) runs.push_back(run);
    }
    if (!places.backlog) return runs;
    for (const auto& [id, run] : places.backlog->members()) {
      if (!run.is_object() || places.store.has(id) || has_item(finished_statuses, run["status"].str())) continue;
      // One that went on from there and has ended since is in the archive.
      if (const auto archived = store.archived(id); archived && !backlog_newer(run, *archived)) continue;
      runs.push_back(run);
    }
    return runs;
  });
}

Json this_process_owner() {
  Json owner = Json::object({{"pid", static_cast<int64_t>(::getpid())}, {"started", unix_time()}});
  // The process's own start, which no clock change moves, tells it from a later process of the same id.
  if (const auto ticks = terminal::start_ticks(::getpid())) {
    owner.set("startTicks", *ticks);
    owner.set("boot", terminal::boot_id());
  }
  return owner;
}

bool owner_alive(const Json& owner) {
  const int64_t pid = owner["pid"].as_int();
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (!is_dir("/proc/self")) return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  const auto stat = terminal::process_stat(static_cast<pid_t>(pid));
  if (!stat) return false;  // gone, or a zombie that nobody has waited for yet
  if (owner["startTicks"].is_int()) {
    return owner["boot"].as_int() == terminal::boot_id() && owner["startTicks"].as_int() == stat->start;
  }
  if (!owner["started"].is_number()) return true;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double age = static_cast<double>(terminal::ticks_since_boot() - stat->start) / ticks;
  // Start times count in clock ticks: a second's grace keeps the owner itself from reading as younger.
  return unix_time() - age <= owner["started"].as_double() + 1.0;
}

std::string shown_status(const Json& run) {
  std::string status = run["status"].str();
  // Every run records its owner when it is created; one without was left by a program that is gone.
  if (status == "running" && !owner_alive(run["owner"])) return "interrupted";
  return status;
}

Json save_run(const Json& run, const Path& project) {
  Json copy = run;
  copy.set("updatedAt", unix_time());
  if (runs_store(project).put(copy["runId"].str(), copy)) copy.set("status", "cancelled");
  return copy;
}

Json checkpoint(const Json& run, std::string_view label, const Json& payload, const Path& project) {
  Json copy = run;
  Json& checkpoints = copy.slot("checkpoints");
  if (!checkpoints.is_array()) checkpoints = Json::array();
  checkpoints.push_back(Json::object({{"id", fmt::format("cp-{:04}", checkpoints.size() + 1)},
                                      {"label", label},
                                      {"createdAt", unix_time()},
                                      {"status", copy["status"]},
                                      {"currentNode", copy["currentNode"]},
                                      {"payload", payload.is_object() ? payload : Json::object()}}));
  return save_run(copy, project);
}

Json emit(const Json& run, std::string_view type, const Json& payload, const Path& project) {
  Json copy = run;
  Json& events = copy.slot("events");
  if (!events.is_array()) events = Json::array();
  events.push_back(Json::object({{"type", type},
                                 {"payload", payload.is_object() ? payload : Json::object()},
                                 {"createdAt", unix_time()},
                                 {"seq", events.size() + 1}}));
  auto& items = events.mutable_items();
  if (items.size() > max_run_events) items.erase(items.begin(), items.end() - max_run_events);
  return save_run(copy, project);
}

void release_written_stores() { store::StoreFile::forget_written(); }
void wait_for_store_moves() { store::StoreFile::wait_for_moves(); }

std::optional<Json> cache_get(std::string_view key, const Path& project) {
  const Json document = cache_store(project).read();
  const Json& entry = document["entries"][key];
  if (!entry.is_object()) return std::nullopt;
  const Json& expires = entry["expiresAt"];
  if (expires.is_number() && expires.as_double() < unix_time()) {
    cache_delete(key, project);
    return std::nullopt;
  }
  return entry["value"];
}

void cache_set(std::string_view key, const Json& value, std::optional<double> ttl_seconds, const Path& project) {
  const double now = unix_time();
  const Json expires = ttl_seconds && *ttl_seconds > 0 ? Json(now + *ttl_seconds) : Json();
  const Json entry = Json::object({{"createdAt", now}, {"expiresAt", expires}, {"value", value}});
  cache_store(project).put(std::string(key), entry);
}

void cache_delete(std::string_view key, const Path& project) {
  cache_store(project).put(std::string(key), std::nullopt);
}

}  // namespace qorvane::workflow
