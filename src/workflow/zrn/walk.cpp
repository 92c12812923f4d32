/*
 * Runs a ZRN graph from the ready list in the walk's record until the list is empty, a manual node
 * pauses it or something stops it. run() alternates between take_batch(), which takes ids off the
 * front, and run_batch(), which executes them side by side and queues their successors. The record
 * is the shared state: ready_ and steps_ are working copies of parts of it, so a change has to be
 * written back before the checkpoint that should carry it. Once the list is empty, finish()
 * decides whether the run succeeded.
 */
#include "workflow/zrn/walk.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"

namespace qorvane::workflow::zrn::detail {
namespace {

// Why a batch ends the run. An interruption leaves it paused and resumable; the other two mark it
// failed.
enum class Fatal { none, interrupted, output_contract, routing };

// Holds the first reason met while a batch is recorded. Later ones do not replace it, because
// record_result() assigns it only while kind is none.
struct Outcome {
  Fatal kind = Fatal::none;
  std::string node;
  Json record;
};

// Turns {"a", "b"} into "#a#, #b#" for messages.
std::string hashed(const Strings& ids) {
  Strings parts;
  for (const std::string& id : ids) parts.push_back("#" + id + "#");
  return join(parts, ", ");
}

bool is_join(const Json& node) { return !node["policy"]["join"].str().empty(); }

/// Whether this arrival at a join is consumed without running it.
bool join_blocks(const std::string& id, Walk& walk) {
  Json& joins = walk.record().slot("joins");
  // A join with no waiting state in the record runs at once.
  if (!joins.is_object() || !joins.has(id)) return false;
  Json& state = joins.slot(id);
  // Counts this arrival. With expected at 3 and arrived starting from 0, the first two arrivals
  // store 1 and 2 and are consumed; the third makes 3, which is not below 3, so the state is
  // erased and the join runs.
  const int64_t arrived = state["arrived"].as_int() + 1;
  if (arrived < state["expected"].as_int()) {
    state.set("arrived", arrived);
    return true;
  }
  // The state has to go once the join is satisfied, because finish() takes any that remains for a
  // join that was never reached by all its branches.
  joins.erase(id);
  return false;
}

// Lives for one walk_graph() call and keeps references to the graph, the walk and the options, so
// these must outlive it.
class Frontier {
 public:
  Frontier(const RunGraph& graph, Walk& walk, const ZrnRunOptions& options)
      : graph_(graph), walk_(walk), options_(options), abort_(options.abort_event.value_or(Event())) {
    // Carries on from the stored count, so a resumed run does not get a fresh step allowance. A
    // negative count is treated as 0.
    steps_ = static_cast<size_t>(std::max<int64_t>(0, walk.record()["stepCount"].as_int()));
    ready_ = walk.record()["ready"].strings();
  }

  ZrnResult run() {
    while (!ready_.empty()) {
      if (walk_.cancelled()) return cancelled();
      if (abort_.is_set()) return interrupted_between();
      std::vector<std::string> batch;
      if (auto paused = take_batch(batch)) return *paused;
      // An empty batch is not the end: the ids taken may have been unknown or consumed by joins
      // while others are still queued.
      if (batch.empty()) continue;
      if (auto result = run_batch(batch)) return *result;
    }
    return finish();
  }

 private:
  const RunGraph& graph_;
  Walk& walk_;
  const ZrnRunOptions& options_;
  Event abort_;
  size_t steps_ = 0;
  Strings ready_;
  // Kept in memory only, so the report of a resumed run covers just the nodes run since it
  // resumed.
  Strings report_;

  Json& record() { return walk_.record(); }
  const Json& node(const std::string& id) const { return graph_.nodes.at(id); }
  void store_ready(const Strings& ready) { record().set("ready", Json(ready)); }

  ZrnResult result(bool ok, std::string msg) const {
    return {.ok = ok, .msg = std::move(msg), .run_id = walk_.run_id()};
  }

  // Writes neither a status nor a checkpoint, unlike the interruption below, which stores what is
  // needed to resume.
  ZrnResult cancelled() {
    ZrnResult out =
        result(false, fmt::format("ZRN run {} was cancelled; it stopped before its next batch.", walk_.run_id()));
    out.cancelled = true;
    return out;
  }

  ZrnResult interrupted_between() {
    record().set("status", "paused");
    // No node is running at this point, so ready_ is the complete list of work to resume from.
    store_ready(ready_);
    walk_.checkpoint("run_interrupted");
    walk_.emit("workflow_paused", Json::object({{"reason", "interrupted"}}));
    ZrnResult out = result(false, fmt::format("ZRN run {} interrupted by the user with {} node(s) still queued. Resume "
                                              "with zrn(action=\"resume\", run_id=\"{}\").",
                                              walk_.run_id(), ready_.size(), walk_.run_id()));
    out.cancelled = true;
    return out;
  }

  ZrnResult step_limit() {
    record().set("status", "failed");
    walk_.checkpoint("step_limit_exceeded", Json::object({{"limit", static_cast<int64_t>(max_graph_steps)}}));
    return result(false, fmt::format("ZRN run exceeded {} steps.", max_graph_steps));
  }

  // The step is counted in the record before the checkpoint, so a node that never finishes still
  // uses one. Callers test the limit first.
  void start_node(const std::string& id) {
    ++steps_;
    record().set("stepCount", static_cast<int64_t>(steps_));
    record().set("currentNode", id);
    walk_.checkpoint("node_started", Json::object({{"node", id}}));
    walk_.update_task(id, "in_progress", 0);
    walk_.emit("node_started", Json::object({{"node", id}, {"file", node(id)["file"]}}));
  }

  /// Takes up to six ids off the ready list; a manual node met first pauses the run.
  std::optional<ZrnResult> take_batch(std::vector<std::string>& batch) {
    while (batch.size() < batch_size && !ready_.empty()) {
      const std::string id = ready_.front();
      ready_.erase(ready_.begin());
      if (!graph_.nodes.contains(id)) continue;
      // join_blocks() changes the count, so it must be called once for each arrival taken off the
      // list.
      if (is_join(node(id)) && join_blocks(id, walk_)) continue;
      if (!node(id)["manual"].as_bool()) {
        batch.push_back(id);
        continue;
      }
      // A manual node waits until the nodes picked before it have run. With ready [A, M, B] and M
      // manual, this call returns {A} and puts M back in front; the next one finds M first and
      // pauses. If M is also a join, its state was erased on the first pass, so the second does
      // not block it.
      if (!batch.empty()) {
        ready_.insert(ready_.begin(), id);
        break;
      }
      return pause_at(id);
    }
    return std::nullopt;
  }

  ZrnResult pause_at(const std::string& id) {
    // Tested before start_node(), so a node beyond the limit is not marked as started.
    if (steps_ + 1 > max_graph_steps) return step_limit();
    start_node(id);
    const std::string& file = node(id)["file"].str();
    const Json interrupt = Json::object({{"id", walk_.run_id() + ":" + id},
                                         {"node", id},
                                         {"file", file},
                                         {"message", fmt::format("Manual node #{}# requires human action.", id)},
                                         {"resumeOptions", Json::array({"PASS", "FAIL", "custom verdict"})}});
    record().set("status", "paused");
    record().set("pendingInterrupt", interrupt);
    // The paused node has already been taken off ready_, so the stored list leaves it out;
    // pendingInterrupt and currentNode are what name it.
    store_ready(ready_);
    walk_.update_task(id, "blocked", std::nullopt, "Manual node requires human action");
    walk_.checkpoint("interrupt", interrupt);
    walk_.emit("workflow_paused", interrupt);
    const auto edges = graph_.outgoing.find(id);
    const std::string hint = resume_hint(
        walk_.run_id(), id, edges == graph_.outgoing.end() ? std::vector<Json>{} : edges->second, walk_.edge_context());
    ZrnResult out = result(false, fmt::format("ZRN run paused at manual node #{}# ({}).\n{}", id, file, hint));
    out.paused = true;
    return out;
  }

  std::vector<NodeResult> execute(const std::vector<std::string>& batch, const std::vector<Json>& inputs) const {
    // Sized before the work starts, so each worker writes to its own slot and the vector is never
    // resized under them.
    std::vector<NodeResult> results(batch.size());
    ZrnRunOptions options = options_;
    options.graph_run_id = walk_.run_id();
    const auto one = [&](size_t at) {
      try {
        results[at] = run_node(node(batch[at]), options, inputs[at]);
      } catch (const Error& error) {
        results[at] = {.msg = fmt::format("ZRN node #{}# crashed: {}: {}", batch[at], error.kind(), error.what())};
      } catch (const std::exception& error) {
        results[at] = {.msg = fmt::format("ZRN node #{}# crashed: RuntimeError: {}", batch[at], error.what())};
      }
      // Gives read_reply() some text to work on when a node crashed or returned no reply.
      if (results[at].reply.empty()) results[at].reply = results[at].msg;
    };
    // A single node runs on the calling thread.
    if (batch.size() == 1) {
      one(0);
    } else {
      parallel_for("zrn-frontier", batch.size(), batch.size(), one);
    }
    return results;
  }

  std::optional<ZrnResult> run_batch(const std::vector<std::string>& batch) {
    // The batch was taken off ready_, so it is put back in front for the stored copy. A crash
    // while the nodes run then leaves them in the record's ready list.
    Strings inflight = batch;
    inflight.insert(inflight.end(), ready_.begin(), ready_.end());
    store_ready(inflight);
    walk_.checkpoint("frontier_inflight", Json::object({{"nodes", Json(batch)}, {"queued", Json(ready_)}}));
    // The batch is admitted or refused as a whole: at three steps below the limit, a batch of four
    // stops the run before any of them starts.
    if (steps_ + batch.size() > max_graph_steps) return step_limit();
    std::vector<Json> inputs;
    for (const std::string& id : batch) {
      // Inputs for the whole batch are built before any node runs, so nodes of one batch do not
      // see each other's new outputs.
      start_node(id);
      inputs.push_back(
          build_node_inputs(node(id), record()["inputs"], record()["nodeOutputs"], record()["nodeOutputHistory"]));
    }
    const std::vector<NodeResult> results = execute(batch, inputs);
    Strings next;
    Outcome fatal;
    // Results are recorded one after another in batch order, whichever node finished first, so
    // history and the order of successors do not depend on timing.
    for (size_t at = 0; at < batch.size(); ++at) {
      record_result(batch[at], results[at], next, fatal,
                    Strings(batch.begin() + static_cast<std::ptrdiff_t>(at + 1), batch.end()));
    }
    // Comes after the recording, so results of nodes that did finish are kept even when the run
    // was cancelled meanwhile.
    if (walk_.cancelled()) return cancelled();
    if (fatal.kind == Fatal::interrupted) {
      record().set("status", "paused");
      // Interrupted nodes sit at the front of next, and next goes ahead of ready_, so a resumed
      // run takes them up first.
      Strings queued = next;
      queued.insert(queued.end(), ready_.begin(), ready_.end());
      store_ready(queued);
      walk_.checkpoint("run_interrupted", fatal.record);
      walk_.emit("workflow_paused", Json::object({{"reason", "interrupted"}}));
      ZrnResult out = result(false, fmt::format("ZRN run {} interrupted by the user while #{}# was running. Resume "
                                                "with zrn(action=\"resume\", run_id=\"{}\").",
                                                walk_.run_id(), fatal.node, walk_.run_id()));
      out.cancelled = true;
      return out;
    }
    if (fatal.kind != Fatal::none) {
      record().set("status", "failed");
      walk_.checkpoint(fatal.kind == Fatal::routing ? "routing_failed" : "output_contract_violated", fatal.record);
      walk_.emit("workflow_failed", fatal.record);
      // A routing error is not in report_, so it is put in front; a contract error was already
      // added there by record_result().
      const std::string error = fatal.kind == Fatal::routing ? fatal.record["error"].str() + "\n\n" : "";
      return result(false, error + join(report_, "\n\n"));
    }
    // Successors go behind the ids already waiting, so nodes queued earlier run first.
    ready_.insert(ready_.end(), next.begin(), next.end());
    store_ready(ready_);
    walk_.checkpoint("frontier_completed", Json::object({{"nodes", Json(batch)}, {"ready", Json(ready_)}}));
    return std::nullopt;
  }

  /// `unfinished` are the nodes of the batch whose results come after this one.
  void record_result(const std::string& id, const NodeResult& outcome, Strings& next, Outcome& fatal,
                     const Strings& unfinished) {
    const Json& spec = node(id);
    if (outcome.cancelled) {
      walk_.update_task(id, "pending", std::nullopt);
      // An interrupted node is queued again as if it had not run: no outputs, history entry or
      // routing.
      next.insert(next.begin(), id);
      if (fatal.kind == Fatal::none) {
        fatal = {Fatal::interrupted, id, Json::object({{"node", id}, {"reason", "interrupted"}})};
      }
      return;
    }
    // Nothing is stored as output and no successor is queued, since outputs that break the
    // contract cannot be routed on.
    if (outcome.contract_error) {
      walk_.update_task(id, "blocked", std::nullopt, outcome.msg);
      walk_.checkpoint("output_contract_violated", Json::object({{"node", id}}));
      walk_.emit(
          "node_failed",
          Json::object(
              {{"node", id}, {"file", spec["file"]}, {"verdict", "CONTRACT_ERROR"}, {"outputs", Json::object()}}));
      report_.push_back(fmt::format("[#{}# -> CONTRACT_ERROR]\n{}", id, outcome.msg));
      if (fatal.kind == Fatal::none) {
        fatal = {Fatal::output_contract, id,
                 Json::object({{"node", id}, {"reason", "output_contract"}, {"error", outcome.msg}})};
      }
      return;
    }
    const Reading reading = read_reply(spec, outcome);
    Json& history = record().slot("nodeOutputHistory");
    if (!history.is_object()) history = Json::object();
    if (!history[id].is_array()) history.set(id, Json::array());
    // The history gains one entry per run of the node, while nodeOutputs below keeps just the
    // latest. On a loop's third pass the history holds three entries and nodeOutputs the third.
    history.slot(id).push_back(reading.outputs);
    Json& latest = record().slot("nodeOutputs");
    if (!latest.is_object()) latest = Json::object();
    latest.set(id, reading.outputs);
    record().slot("history").push_back(id);
    report_.push_back(fmt::format("[#{}# -> {}]\n{}", id, reading.verdict, outcome.msg));
    if (outcome.ok) {
      walk_.update_task(id, "completed", 100);
    } else {
      walk_.update_task(id, "blocked", std::nullopt, outcome.msg);
    }
    const auto edges = graph_.outgoing.find(id);
    // A failed node is routed too; the last argument tells route_from() about the failure, so an
    // edge can handle it. A node without outgoing edges passes an empty list.
    const Route route = route_from(id, edges == graph_.outgoing.end() ? std::vector<Json>{} : edges->second,
                                   reading.verdict, reading.outputs, walk_, graph_.joins, !outcome.ok);
    if (const auto* successors = std::get_if<Strings>(&route)) {
      next.insert(next.end(), successors->begin(), successors->end());
    } else if (fatal.kind == Fatal::none) {
      fatal = {Fatal::routing, id, std::get<RouteFailure>(route).record};
    }
    // The stored frontier leaves this node for its successors in the same save as its result, so that a crash
    // later in the batch runs again only the nodes whose results were not stored.
    Strings outstanding = unfinished;
    // With batch {A, B, C}, D waiting and A leading to E, the list stored after A is B, C, D, E.
    // After the last node nothing is unfinished, and the order matches the one run_batch() builds.
    outstanding.insert(outstanding.end(), ready_.begin(), ready_.end());
    outstanding.insert(outstanding.end(), next.begin(), next.end());
    store_ready(outstanding);
    walk_.checkpoint("node_finished",
                     Json::object({{"node", id}, {"verdict", reading.verdict}, {"outputs", reading.outputs}}));
    walk_.emit(outcome.ok ? "node_completed" : "node_failed",
               Json::object(
                   {{"node", id}, {"file", spec["file"]}, {"verdict", reading.verdict}, {"outputs", reading.outputs}}));
  }

  // An empty ready list is not yet success: joins still waiting are tested first, then failures
  // that no edge handled, and only then is the run completed.
  ZrnResult finish() {
    const std::string report = report_.empty() ? "" : "\n\n" + join(report_, "\n\n");
    const Json& joins = record()["joins"];
    // If a join expects 2 arrivals and one branch routed elsewhere, its state stays at 1. Nothing
    // queued can raise it any more, so the run fails here.
    if (joins.is_object() && !joins.empty()) {
      record().set("status", "failed");
      walk_.checkpoint("join_never_satisfied", Json::object({{"joins", Json(joins.keys())}}));
      walk_.emit("workflow_failed", Json::object({{"reason", "join_never_satisfied"}}));
      return result(false, fmt::format("ZRN run ended with {} still waiting for fan-out branches that never arrived.{}",
                                       hashed(record()["joins"].keys()), report));
    }
    const Strings unhandled = record()["unhandledFailures"].strings();
    if (!unhandled.empty()) {
      record().set("status", "failed");
      record().set("currentNode", nullptr);
      walk_.checkpoint("unhandled_node_failure", Json::object({{"nodes", Json(unhandled)}}));
      walk_.emit("workflow_failed", Json::object({{"reason", "unhandled_node_failure"}, {"nodes", Json(unhandled)}}));
      return result(false, fmt::format("ZRN run reached the end, but {} failed and no edge said what a failure there "
                                       "means. Add an on: condition to route it, or fix the node.{}",
                                       hashed(unhandled), report));
    }
    record().set("status", "completed");
    record().set("currentNode", nullptr);
    record().set("pendingInterrupt", nullptr);
    store_ready({});
    walk_.checkpoint("run_completed", Json::object({{"history", record()["history"]}}));
    walk_.emit("workflow_completed", Json::object({{"history", record()["history"]}}));
    Strings path;
    // The path follows history, so a node run twice in a loop appears twice, as in "#a# -> #b# ->
    // #a#".
    for (const Json& id : record()["history"].items()) path.push_back("#" + id.text() + "#");
    ZrnResult out = result(true, fmt::format("ZRN run completed: {}\nRun: {}\nPath: {}{}", graph_.path, walk_.run_id(),
                                             join(path, " -> "), report));
    out.outputs = record()["nodeOutputs"];
    return out;
  }
};

}  // namespace

// New and resumed runs both enter here, with the record deciding where to begin. Its "ready" list
// must be filled beforehand, as an empty one goes straight to finish().
ZrnResult walk_graph(const RunGraph& graph, Walk& walk, const ZrnRunOptions& options) {
  return Frontier(graph, walk, options).run();
}

}  // namespace qorvane::workflow::zrn::detail
