#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/event.hpp"
#include "base/json.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/loop_events.hpp"

/// Running a ZRT file: every agent step becomes a child agent named as declared, every run of task
/// lines an anonymous child that works through them in order, and parallel blocks run their agents at
/// once. Each run leaves a record in the project's run store, one task for each step in the work graph
/// and a stream of events for its caller.
namespace qorvane::workflow::zrt {

/// The run's own events (`runId`, `type` and the payload), a list of one at a time.
using WorkflowEventsCallback = std::function<void(const Json::Array& events)>;

struct RunOptions {
  runtime::DepsPtr deps;
  Json session = Json::object();
  /// The calling agent, whose children the run's agents become; empty when there is none.
  std::string parent_id;
  /// Looked at between steps; when it is set, the children that run are stopped too.
  std::optional<Event> abort_event;
  std::string caller_context;  ///< carried into the first steps
  Json inputs = Json::object();
  WorkflowEventsCallback on_events;
  /// The children's own turn events.
  runtime::EventsCallback loop_events;
  /// Tool names or patterns that every child is held to, on top of what the caller may use.
  Strings tool_scope;
  /// Stored in the run's record besides its own fields: a graph that runs a node this way names itself
  /// and the node (`parentRun`, `node`), so that a resume after a crash can end what its batch left.
  Json record_fields = Json::object();
};

/// What a run, a compile or a status query gives back. A failure is a result, never an exception.
struct WorkflowRunResult {
  bool ok = false;
  std::string msg;
  std::optional<std::string> summary;
  Json outputs;  ///< null when the operation gives none
  std::optional<std::string> run_id;
  Json diagnostics;  ///< of a failed compile
  std::optional<std::string> pretty;
  Json run;   ///< of a status query for one run
  Json runs;  ///< of a status query for all of them

  Json to_json() const;
};

/// Runs on the calling thread until the run ends.
WorkflowRunResult run_zrt_file(const std::string& path, const RunOptions& options);
/// Parses and validates without running anything or storing a run.
/// Also reports what a run is sure to refuse; `caller_depth` is the depth of the agent that would start
/// the run, when one is known.
WorkflowRunResult compile_zrt_file(const std::string& path, std::optional<int> caller_depth = std::nullopt);
/// One stored ZRT run in detail, or, without an id, the list of them, newest first.
WorkflowRunResult status(const std::string& run_id = {});

}  // namespace qorvane::workflow::zrt
