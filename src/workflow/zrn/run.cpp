#include <unistd.h>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "foundation/project.hpp"
#include "workflow/literal.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrn/walk.hpp"

namespace qorvane::workflow::zrn {
namespace {

using detail::RunGraph;
using detail::Walk;

bool blank(const Json& value) { return value.is_null() || value == Json(""); }

/// The graph inputs of a fresh run, or why it cannot start.
struct GraphInputs {
  Outcome outcome;
  Json inputs;  ///< when it can
};

/// The supplied values, then the defaults of the first @graph; a required input without either refuses the run.
GraphInputs graph_inputs(const Json& statements, const Json& supplied) {
  Json inputs = supplied.is_object() ? supplied : Json::object();
  const auto graph = std::ranges::find_if(statements.items(), [](const Json& s) { return s["type"].str() == "graph"; });
  if (graph == statements.items().end()) return {.outcome = Outcome::success(), .inputs = std::move(inputs)};
  Strings missing;
  for (const Json& param : (*graph)["io"]["in"].items()) {
    const std::string& name = param["name"].str();
    if (!inputs.has(name) && param["default"].is_string()) inputs.set(name, literal_value(param["default"].str()));
    if (!param["optional"].as_bool() && !param["default"].is_string() && blank(inputs[name])) missing.push_back(name);
  }
  if (missing.empty()) return {.outcome = Outcome::success(), .inputs = std::move(inputs)};
  return {.outcome = Outcome::failure(fmt::format(
              "zrn: missing required graph input(s): {}.\n@graph declares them in in(...); supply a value for "
              "each when starting the run.",
              join(missing, ", "))),
          .inputs = {}};
}

/// Fails when nodes of the graph bind tools, which this program does not run.
Outcome check_tool_nodes(const Json& statements) {
  Strings ids;
  const Graph graph = as_graph(statements);
  for (const Json& node : graph.nodes.items()) {
    if (!tool_binding(node["file"].str()).empty()) ids.push_back("#" + node["id"].str() + "#");
  }
  if (ids.empty()) return Outcome::success();
  return Outcome::failure(
      fmt::format("zrn: this graph cannot run here: {} bind tools ((tool:name)#id#), which only Ombrel executes "
                  "today. Compiling and visualising the graph works.",
                  join(ids, ", ")));
}

/// The ZRT runs of this graph's nodes that were left "running" by a process that is gone: the batch
/// they belonged to runs again, and they never end by themselves.
void end_abandoned_nodes(const std::string& run_id, const Path& cwd) {
  for (Json child : live_runs(cwd)) {
    if (child["parentRun"].str() != run_id || child["status"].str() != "running") continue;
    if (owner_alive(child["owner"])) continue;
    child.set("status", "interrupted");
    checkpoint(child, "run_interrupted", Json::object({{"reason", "abandoned"}, {"graphRun", run_id}}), cwd);
  }
}

std::string first_node(const RunGraph& graph) {
  std::set<std::string> targets;
  for (const auto& [from, edges] : graph.outgoing) {
    for (const Json& edge : edges) targets.insert(edge["to"].str());
  }
  for (const std::string& id : graph.order) {
    if (!targets.contains(id)) return id;
  }
  return graph.order.empty() ? "" : graph.order.front();
}

ZrnResult run_graph(const std::string& path, const ZrnRunOptions& options, std::optional<Json> resume) {
  const ReadGraph read = read_and_validate(path);
  if (!read.error.empty()) return refused(path, read);
  if (auto refusal = refused_limits(path, read)) return std::move(*refusal);
  Json inputs = options.inputs;
  if (!resume) {
    GraphInputs resolved = graph_inputs(read.statements, options.inputs);
    if (!resolved.outcome) return {.ok = false, .msg = std::move(resolved.outcome.message)};
    inputs = std::move(resolved.inputs);
  }
  if (Outcome runnable = check_tool_nodes(read.statements); !runnable)
    return {.ok = false, .msg = std::move(runnable.message)};
  const RunGraph graph = detail::prepare_graph(path, read.statements);
  Json record =
      resume ? std::move(*resume)
             : new_run("zrn", path, inputs, foundation::live_cwd(), Json::object({{"owner", this_process_owner()}}));
  // A run that died before its first step was stored may lack any of these.
  const auto fill = [&record](const char* key, Json value) {
    if (!record.has(key)) record.set(key, std::move(value));
  };
  fill("cwd", foundation::live_cwd().native());
  fill("stepCount", 0);
  fill("joins", Json::object());
  fill("nodeOutputHistory", Json::object());
  fill("unhandledFailures", Json::array());
  fill("nodeTasks", Json::object());
  Walk walk(std::move(record), options.on_events);
  Json& run = walk.record();
  run.set("owner", this_process_owner());
  walk.prepare_tasks(as_graph(read.statements).nodes, options.parent_id);
  walk.checkpoint(resume ? "run_resumed" : "run_started", Json::object({{"path", path}}));
  walk.emit("workflow_started", Json::object({{"path", path}, {"kind", "zrn"}}));
  if (!run["ready"].is_array()) {
    Strings ready;
    if (resume) {
      if (!run["currentNode"].text().empty()) ready.push_back(run["currentNode"].text());
      for (const Json& id : run["pending"].items()) ready.push_back(id.text());
      run.erase("pending");
    }
    // A fresh run, or one killed before its queue was first stored: nothing of it ran yet.
    if (ready.empty() && run["history"].empty()) {
      if (const std::string first = first_node(graph); !first.empty()) ready.push_back(first);
    }
    run.set("ready", Json(ready));
  }
  return detail::walk_graph(graph, walk, options);
}

}  // namespace

namespace detail {

RunGraph prepare_graph(const std::string& path, const Json& statements) {
  RunGraph graph{.path = path, .statements = statements};
  const Graph grouped = as_graph(statements);
  for (const Json& node : grouped.nodes.items()) {
    const std::string& id = node["id"].str();
    if (graph.nodes.contains(id)) continue;
    Json copy = node;
    copy.set("path", resolve_node_file(path, node["file"].str()));
    graph.nodes.emplace(id, std::move(copy));
    graph.order.push_back(id);
  }
  for (const Json& edge : grouped.edges.items()) graph.outgoing[edge["from"].str()].push_back(edge);
  graph.joins = fanout_joins(grouped.nodes, grouped.edges);
  return graph;
}

}  // namespace detail

ZrnResult run_zrn_file(const std::string& path, const ZrnRunOptions& options) {
  return run_graph(path, options, std::nullopt);
}

ZrnResult resume_zrn_run(const std::string& run_id, const ZrnRunOptions& options, std::string verdict,
                         const Json& outputs) {
  auto loaded = load_run(run_id);
  if (!loaded) return {.ok = false, .msg = "ZRN run not found: " + run_id};
  Json run = std::move(*loaded);
  if (run["kind"].str() != "zrn") return {.ok = false, .msg = fmt::format("Run {} is not a ZRN run.", run_id)};
  const Path cwd = run["cwd"].str();
  if (run["status"].str() == "running") {
    const int64_t pid = run["owner"]["pid"].as_int();
    if (owner_alive(run["owner"])) {
      return {.ok = false,
              .msg = fmt::format("ZRN run {} is still running in pid {}; wait for it to finish or cancel it before "
                                 "resuming.",
                                 run_id, pid)};
    }
    run.set("status", "paused");
    run = checkpoint(run, "crash_recovery", Json::object({{"ownerPid", pid}}), cwd);
  }
  end_abandoned_nodes(run_id, cwd);
  if (run["status"].str() != "paused") {
    return {.ok = false,
            .msg = fmt::format("ZRN run {} is {}, not paused; only a paused, interrupted, or crashed run can be "
                               "resumed.",
                               run_id, run["status"].str_or("unknown"))};
  }
  const std::string source = run["source"].str();
  ZrnRunOptions continued = options;
  continued.inputs = run["inputs"].is_object() ? run["inputs"] : Json::object();
  const Json& interrupt = run["pendingInterrupt"];
  if (!interrupt.is_object()) {
    // No queue is no reason to leave the run paused for good: one that died before its queue was stored starts
    // from its first node, and one that died after its last node, before its end was stored, ends now.
    run.set("status", "running");
    run = checkpoint(run, "interrupt_resumed", Json::object({{"ready", run["ready"]}}), cwd);
    return run_graph(source, continued, std::move(run));
  }
  const ReadGraph read = read_and_validate(source);
  if (!read.error.empty()) return refused(source, read);
  const std::string node = interrupt["node"].text();
  const RunGraph graph = detail::prepare_graph(source, read.statements);
  if (!graph.nodes.contains(node)) {
    // The run stays paused, so that it can go on once the file declares the node again.
    checkpoint(run, "resume_node_missing", Json::object({{"node", node}}), cwd);
    return {.ok = false,
            .msg = fmt::format("ZRN run {} paused at node #{}#, but that node no longer exists in the source file. "
                               "Update the .zrn file or cancel the run.",
                               run_id, node),
            .run_id = run_id};
  }
  Json given = outputs.is_object() ? outputs : Json::object();
  if (!given.has("verdict")) given.set("verdict", to_upper(verdict.empty() ? "PASS" : verdict));
  const std::string recorded = given["verdict"].text();
  Json& history = run.slot("nodeOutputHistory");
  if (!history.is_object()) history = Json::object();
  if (!history[node].is_array()) history.set(node, Json::array());
  history.slot(node).push_back(given);
  run.slot("nodeOutputs").set(node, given);
  run.slot("history").push_back(node);
  run.set("status", "running");
  run.set("pendingInterrupt", nullptr);
  Walk walk(std::move(run), nullptr);
  const auto edges = graph.outgoing.find(node);
  const detail::Route route =
      detail::route_from(node, edges == graph.outgoing.end() ? std::vector<Json>{} : edges->second, recorded, given,
                         walk, graph.joins, false);
  if (const auto* failure = std::get_if<detail::RouteFailure>(&route)) {
    // A verdict that no edge takes is a wrong answer at the gate, not the end of the work before it:
    // nothing is saved, and the run waits for a verdict that goes on.
    return {
        .ok = false,
        .msg = fmt::format(
            "{}\nNothing was recorded: run {} stays paused at #{}#.\n{}", failure->record["error"].str(), run_id, node,
            detail::resume_hint(run_id, node, edges == graph.outgoing.end() ? std::vector<Json>{} : edges->second,
                                walk.edge_context())),
        .run_id = run_id,
        .paused = true};
  }
  if (options.confirm_verdict) {
    if (const Outcome confirmed = options.confirm_verdict(node, recorded); !confirmed) {
      return {
          .ok = false,
          .msg = fmt::format("{}\nNothing was recorded: run {} stays paused at #{}#.", confirmed.message, run_id, node),
          .run_id = run_id,
          .paused = true};
    }
  }
  Json& record = walk.record();
  Json ready = record["ready"].is_array() ? record["ready"] : Json::array();
  for (const std::string& next : std::get<Strings>(route)) ready.push_back(next);
  record.set("ready", std::move(ready));
  record.set("currentNode", nullptr);
  walk.checkpoint("interrupt_resumed", Json::object({{"node", node}, {"verdict", recorded}}));
  return run_graph(source, continued, std::move(walk.record()));
}

}  // namespace qorvane::workflow::zrn
