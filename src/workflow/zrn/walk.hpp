#pragma once

#include <map>
#include <variant>

#include "workflow/zrn/condition.hpp"
#include "workflow/zrn/node.hpp"

/// The durable walk of one ZRN run, shared by a fresh start and a resume.
namespace qorvane::workflow::zrn::detail {

/// The record of one run and the bookkeeping around it: every checkpoint and event saves it.
class Walk {
 public:
  Walk(Json record, WorkflowEventsCallback on_events) : record_(std::move(record)), on_events_(std::move(on_events)) {}

  Json& record() { return record_; }
  const std::string& run_id() const { return record_["runId"].str(); }
  /// Whether a canceller marked the stored run while this process drove it.
  bool cancelled() const { return record_["status"].str() == "cancelled"; }

  void checkpoint(std::string_view label, const Json& payload = Json::object());
  void emit(std::string_view type, const Json& payload = Json::object());

  void prepare_tasks(const Json& nodes, const std::string& owner);
  void update_task(const std::string& node, std::string_view status, std::optional<int64_t> progress,
                   const std::string& note = {});

  EdgeContext edge_context() const;

 private:
  Json record_;
  WorkflowEventsCallback on_events_;
};

struct RouteFailure {
  Json record;  ///< `error`, `reason` "routing", `node`
};
using Route = std::variant<Strings, RouteFailure>;

/// The successors of a finished node, or why the walk cannot go on.
Route route_from(const std::string& node, const std::vector<Json>& edges, const std::string& verdict,
                 const Json& outputs, Walk& walk, const Json& joins, bool failed);

/// How a run paused at `node` goes on: "Resume with: /zrn resume <runId> <verdict>", PASS when an edge
/// takes it, else the first verdict an edge names; then, when an edge has a condition, the line that names
/// each edge's condition and target.
std::string resume_hint(const std::string& run_id, const std::string& node, const std::vector<Json>& edges,
                        const EdgeContext& context);

/// The graph as a run sees it: nodes with their resolved files, edges by source, the join map.
struct RunGraph {
  std::string path;
  Json statements;
  std::map<std::string, Json> nodes;
  Strings order;
  std::map<std::string, std::vector<Json>> outgoing;
  Json joins = Json::object();
};
RunGraph prepare_graph(const std::string& path, const Json& statements);

/// Continues the walk from the record's ready list until it ends, pauses or is interrupted.
ZrnResult walk_graph(const RunGraph& graph, Walk& walk, const ZrnRunOptions& options);

}  // namespace qorvane::workflow::zrn::detail
