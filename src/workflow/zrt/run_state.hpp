#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/agent_info.hpp"
#include "workflow/zrt/runner.hpp"
#include "workflow/zrt/steps.hpp"

/// What the parts of one run share. Threads that a run leaves behind hold it by `shared_ptr`.
namespace qorvane::workflow::zrt::detail {

inline constexpr Seconds member_wait_limit = 600s;
inline constexpr Seconds child_poll = 5s;

struct StepTask {
  std::string work_id, task_id;
};

struct Run {
  RunOptions options;
  std::string path;
  std::string run_id;
  Path cwd;
  /// The exact tool names that children may call, narrowed by the caller's own restrictions; empty
  /// for no limit.
  Strings child_tools;
  Manifest manifest;
  Json workflow_inputs = Json::object();
  Json input_types = Json::object();
  Json output_types = Json::object();
  std::map<std::string, StepTask> tasks;  ///< by step id; fixed before the first step runs

  std::recursive_mutex lock;   ///< the record and the delivery of the run's events
  std::optional<Json> record;  ///< none when the store failed
  /// Set once a save finds the stored run cancelled by someone else; the run stops at its next step.
  std::atomic<bool> cancelled_in_store = false;
};
using RunPtr = std::shared_ptr<Run>;

/// The context of one step list.
struct Ctx {
  RunPtr run;
  std::string parent_id;
  Strings name_path;
  std::string inherited_context;
  std::optional<std::string> prompt_override, model_override, effort_override;
  Json output_scope = Json::object();
  Json self_scope;
  Json self_types = Json::object();

  Scopes scopes() const {
    return {run->workflow_inputs, run->input_types, output_scope, run->output_types, self_scope, self_types};
  }
  bool aborted() const {
    return run->cancelled_in_store || (run->options.abort_event && run->options.abort_event->is_set());
  }
};

struct StepResult {
  bool ok = false;
  std::string msg;
  Json outputs = Json::object();
  Json agent_outputs;  ///< name to outputs; null when the step gives none
};

/// The payload of the agent events: `agentId`, `parentAgentId`, `summary`, `status`.
inline Json agent_event(const std::string& id, const std::string& parent, const std::string& summary,
                        const std::string& status) {
  return Json::object({{"agentId", id},
                       {"parentAgentId", parent.empty() ? Json() : Json(parent)},
                       {"summary", summary},
                       {"status", status}});
}

// Bookkeeping; none of these throws.
void checkpoint(Run& run, std::string_view label, const Json& payload);
void emit(Run& run, std::string_view type, Json payload);
void step_started(Run& run, const Step& step, Json payload = Json::object());
void step_finished(Run& run, const Step& step, bool ok, Json payload = Json::object());
void prepare_step_tasks(Run& run, const Steps& steps);

StepResult run_sequence(const Steps& steps, const Ctx& ctx);
StepResult run_task_group(const std::vector<const Step*>& lines, const Ctx& ctx, const std::string& context);
StepResult run_agent_step(const Step& agent, const Ctx& ctx, const std::string& context, bool in_parallel);
StepResult run_parallel(const Step& block, const Ctx& ctx, const std::string& context);

/// Registers the child under the caller with the context's settings. A declared name held by a live agent,
/// or by any agent that is not a finished workflow child, gives null.
runtime::AgentPtr register_child(const Ctx& ctx, const std::string& name);
/// Starts the child through the scheduler and waits on its stall clock. None when it went silent.
std::optional<StepResult> wait_on_child(const Ctx& ctx, const runtime::AgentPtr& child, std::string thread_name,
                                        std::function<StepResult(bool admitted)> start, bool owner_waits);
/// Stops a child that went silent, with all below it; what it had said, as the tail of the stall message.
std::string stop_silent_child(const runtime::AgentPtr& child);
/// "no progress for 300s".
std::string silence_text();

}  // namespace qorvane::workflow::zrt::detail
