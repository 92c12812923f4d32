#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// The durable runs of both workflow languages, in `<project>/.qorvane/workflow_runs.json`, and the
/// node-result cache beside it in `zrn_cache.json`. Both are plain JSON that any program may read; each
/// write takes the file's lock (`<file>.lock`, against threads and processes), reads the file again and
/// replaces it whole, so that runs saved meanwhile by others survive.
///
/// A run is the open record `WorkflowRun` (`runId`, `kind`, `source`, `status`, `inputs`, `checkpoints`,
/// `events` and the fields of each language). A record passed in is never changed: every writing call
/// stores a copy and returns it. An empty `project` means the process's working directory.
///
/// Writes throw OsError. A store that is there but cannot be read is never replaced; one that cannot be
/// understood, or holds another shape, is first moved aside, so that the next write loses nothing unseen.
namespace qorvane::workflow {

inline constexpr size_t max_run_events = 500;
/// Finished runs (completed, failed, cancelled, interrupted) beyond this many, or beyond this size of
/// them, move from the store to the archive beside it, the oldest first, one file a run; the newest
/// stays. Every event rewrites the store, so it holds what is going on and the latest results only.
/// Reading a run, or the list of them, reads both.
inline constexpr size_t kept_finished_runs = 20;
inline constexpr size_t kept_finished_bytes = 256 * 1024;
/// A store larger than this, as an older program or a hand may leave it, is not read while a run waits:
/// the first write sets it aside whole, and a thread of low priority moves its finished runs to the
/// archive and its others back, while every run in it still reads from where it waits. Tests lower it.
inline std::atomic<size_t> spilled_store_bytes{8 * 1024 * 1024};

/// `<project>/.qorvane/workflow_runs.json`; creates `.qorvane` when it is missing.
Path run_store_path(const Path& project = {});
Path node_cache_path(const Path& project = {});
/// `<project>/.qorvane/workflow_runs.archive/`, a `<runId>.json` for each run moved there.
Path run_archive_path(const Path& project = {});

/// Status "running", kind-prefixed id ("zrt-" and 12 hex digits), empty collections, and the members of
/// `fields` besides; saved.
Json new_run(std::string_view kind, std::string_view source, const Json& inputs, const Path& project = {},
             const Json& fields = Json::object());
/// Newest `updatedAt` first, the archived runs included.
std::vector<Json> list_runs(const Path& project = {});
/// The same for lists: the archived runs only as `runId`, `kind`, `source`, `status`, `currentNode`,
/// `createdAt`, `updatedAt`, `parentRun`, `node` and `eventCount`.
std::vector<Json> list_run_summaries(const Path& project = {});
std::optional<Json> load_run(std::string_view run_id, const Path& project = {});
/// The runs still in the store, every unfinished one among them (those of a backlog included); the
/// archive is not read.
std::vector<Json> live_runs(const Path& project = {});
/// Stamps `updatedAt` and replaces the stored record of its id. A run stored as "cancelled" stays so,
/// and the copy returned says it.
Json save_run(const Json& run, const Path& project = {});
/// Appends a checkpoint ("cp-0001" onward, never trimmed) with the run's status and current node.
Json checkpoint(const Json& run, std::string_view label, const Json& payload = Json::object(),
                const Path& project = {});
/// Appends an event and keeps the last 500.
Json emit(const Json& run, std::string_view type, const Json& payload = Json::object(), const Path& project = {});

/// `pid` and `started` of this process, for a run's `owner`, with its start in clock ticks since boot
/// (`startTicks`) and the boot's time (`boot`) where the system tells them.
Json this_process_owner();
/// Whether the process of a run's `owner` is still at it: a process of that id exists, is not a zombie,
/// and is the one that started the run: of the same start, or, for an owner that does not record it,
/// started no later than `started` (a later one got the id after the owner ended).
bool owner_alive(const Json& owner);
/// The status to show: a "running" run whose owner is gone, or that names none, was cut off, and reads
/// "interrupted".
std::string shown_status(const Json& run);

/// Lets go of the copy of the stores that writing keeps, which is as large as the stores; a run calls it
/// when it ends.
void release_written_stores();
/// Waits for the moves out of a large store that this process started.
void wait_for_store_moves();

/// The cached value; none when absent or expired (an expired entry is removed).
std::optional<Json> cache_get(std::string_view key, const Path& project = {});
/// No time to live, or zero, never expires.
void cache_set(std::string_view key, const Json& value, std::optional<double> ttl_seconds = std::nullopt,
               const Path& project = {});
void cache_delete(std::string_view key, const Path& project = {});

}  // namespace qorvane::workflow
