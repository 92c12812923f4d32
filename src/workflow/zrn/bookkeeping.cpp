/*
 * Keeps the run record of a walk up to date and ties graph nodes to work tasks. checkpoint and
 * emit pass record_ to the store functions and replace it with the record they return, so later
 * steps must read record_ afresh. prepare_tasks writes the nodeTasks links that update_task looks
 * up, so a node gets step updates only once it has been linked.
 */
#include "base/utf8.hpp"
#include "work/tasks.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/walk.hpp"

namespace qorvane::workflow::zrn::detail {

void Walk::checkpoint(std::string_view label, const Json& payload) {
  record_ = workflow::checkpoint(record_, label, payload, record_["cwd"].str());
}

void Walk::emit(std::string_view type, const Json& payload) {
  record_ = workflow::emit(record_, type, payload, record_["cwd"].str());
  Json event = Json::object({{"runId", run_id()}, {"type", type}});
  event.merge(payload);
  if (on_events_) best_effort("pass on a graph event", [&] { on_events_({event}); });
}

void Walk::prepare_tasks(const Json& nodes, const std::string& owner) {
  const Path cwd = record_["cwd"].str();
  // A copy is extended, so a throw part of the way leaves nodeTasks in record_ as it was.
  Json links = record_["nodeTasks"].is_object() ? record_["nodeTasks"] : Json::object();
  try {
    for (const Json& node : nodes.items()) {
      const std::string& id = node["id"].str();
      // A node linked by an earlier start keeps its task, so starting again makes no duplicate.
      if (links.has(id)) continue;
      const work::Step task =
          work::create_task({.subject = first_chars(fmt::format("ZRN node #{}# ({})", id, node["file"].str()), 200),
                             .metadata = Json::object({{"workflowRunId", run_id()},
                                                       {"scopeType", "zrn-run"},
                                                       {"nodeId", id},
                                                       {"kind", "zrn-node"},
                                                       {"file", node["file"]}})},
                            {.cwd = cwd, .owner_agent_id = owner});
      links.set(id, Json::object({{"workId", task.work_id}, {"taskId", task.id}, {"cwd", cwd.native()}}));
    }
  } catch (const std::exception&) {
    return;  // none of this start's tasks are kept, and the run goes on
  }
  record_.set("nodeTasks", std::move(links));
}

void Walk::update_task(const std::string& node, std::string_view status, std::optional<int64_t> progress,
                       const std::string& note) {
  const Json& link = record_["nodeTasks"][node];
  // A node without a link has no step to update, which is not an error.
  if (!link.is_object() || link["workId"].str().empty()) return;
  best_effort("update a graph step", [&] {
    work::StepChange change{.status = work::parse_step_status(status), .note = first_chars(note, 400)};
    // Progress is held to 0..100, so 130 is stored as 100; without a value the field stays unset.
    if (progress) change.progress = std::clamp<int64_t>(*progress, 0, 100);
    work::update_step(link["workId"].str(), link["taskId"].str(), change, link["cwd"].str());
  });
}

EdgeContext Walk::edge_context() const {
  return {.inputs = record_["inputs"].is_object() ? record_["inputs"] : Json::object(),
          .node_outputs = record_["nodeOutputs"].is_object() ? record_["nodeOutputs"] : Json::object(),
          .cwd = record_["cwd"].str()};
}

}  // namespace qorvane::workflow::zrn::detail
