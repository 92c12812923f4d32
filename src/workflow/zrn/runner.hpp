#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/event.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/loop_events.hpp"
#include "workflow/zrt/runner.hpp"

/// Running ZRN graphs: each node runs its bound `.zrt` file through the ZRT runner, under its policy,
/// in batches of up to six; the walk follows the edges whose conditions hold, pauses at manual nodes
/// and keeps a durable record that a later process can resume. Status, cancel and the Gantt chart
/// serve stored runs of both languages.
namespace qorvane::workflow::zrn {

using zrt::WorkflowEventsCallback;

inline constexpr size_t max_graph_steps = 200;
inline constexpr size_t batch_size = 6;

struct ZrnResult {
  bool ok = false;
  std::string msg;
  std::optional<std::string> run_id;
  bool paused = false;
  bool cancelled = false;
  Json outputs;      ///< null when the operation gives none
  Json diagnostics;  ///< of a failed compile
  std::optional<std::string> pretty;
};

struct ZrnRunOptions {
  runtime::DepsPtr deps;
  Json session = Json::object();
  std::string parent_id;  ///< the agent on whose behalf the graph runs; empty for none
  Json inputs = Json::object();
  WorkflowEventsCallback on_events;
  runtime::EventsCallback loop_events;  ///< the nodes' agents' own turn events
  std::optional<Event> abort_event;
  /// Set by the walk for the nodes it runs: the graph run whose node this is, named in the node's own
  /// ZRT run record.
  std::string graph_run_id;
  /// Asks a person for the verdict that a resume gives a manual node, before it is recorded: a manual node waits
  /// for a person, and a model's call may only propose the verdict. Unset where the person gives it themselves (the
  /// `/zrn resume` command).
  std::function<Outcome(const std::string& node, const std::string& verdict)> confirm_verdict;
};

/// Reads, parses, splices includes and validates: the statements, or the message that refuses them.
struct ReadGraph {
  Json statements;
  std::string error;
  std::string source;  ///< the file's text, when it could be read
};
ReadGraph read_and_validate(const std::string& path);
/// The failure of a graph that `read_and_validate` refused, with the coded diagnostics that compile gives.
ZrnResult refused(const std::string& path, const ReadGraph& read);
/// The failure of a valid graph that a run is sure to refuse (branches that would start agents of one name at
/// once), with its diagnostics; none when it may run.
std::optional<ZrnResult> refused_limits(const std::string& path, const ReadGraph& read);

ZrnResult compile_zrn_file(const std::string& path);
/// Runs on the calling thread until the graph ends, pauses or is interrupted.
ZrnResult run_zrn_file(const std::string& path, const ZrnRunOptions& options);
/// Continues a paused, interrupted or crashed run; `verdict` and `outputs` answer a manual node.
ZrnResult resume_zrn_run(const std::string& run_id, const ZrnRunOptions& options, std::string verdict = "PASS",
                         const Json& outputs = Json());

/// One stored run of any kind in detail, or the 20 most recently updated.
ZrnResult status(const std::string& run_id = {});
/// Marks a run cancelled; a process that drives it stops at its next batch.
ZrnResult cancel(const std::string& run_id);
/// The chart fits `width` columns, its durations included.
ZrnResult gantt(const std::string& run_id, int width = 100);

/// Whether a process of this id exists (one of another user's counts).
bool pid_alive(int64_t pid);

}  // namespace qorvane::workflow::zrn
