/*
 * Carries out both ends of a link between two instances. In the controlled one, enter_child hands
 * the agents to the controller, start_job runs tasks on them and jobs reports their progress until
 * leave_child gives them back. In the controlling one, import_child registers a proxy named
 * alias/id for each exported agent, and sync turns the reports into assignments, history and
 * messages to the owning agent. work_lock_ guards the delegated jobs and is taken before the
 * registry lock; an agent's assignment_lock likewise comes before the registry lock.
 */
#include "fleet/link/adapter.hpp"

#include "agents/employees/assignment.hpp"
#include "agents/employees/store.hpp"
#include "agents/lifecycle.hpp"
#include "base/regex.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "engine/agent_loop.hpp"
#include "engine/tool_scope.hpp"
#include "engine/turn_result.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "runtime/ui_hub.hpp"

namespace qorvane::fleet::link {
namespace {

using runtime::AgentPtr;
using runtime::AgentRole;
using runtime::AgentStatus;

constexpr size_t result_kept = 50'000;
constexpr size_t log_kept = 12'000;
constexpr size_t ended_reported = 128;
// Put in a tool list that would otherwise be empty, so that a scope without a single tool is still
// written down as a list.
constexpr const char* no_tools_marker = "__term_no_tools__";

bool is_linked(const runtime::AgentInfo& agent) { return !agent.remote_terminal.empty(); }

// Proxies are left out, so an instance offers its controller just the agents that run in its own
// process.
bool exported(const runtime::AgentInfo& agent) {
  return (agent.role == AgentRole::pool || agent.role == AgentRole::primary || agent.role == AgentRole::deployed) &&
         !agent.lifecycle_terminated && !is_linked(agent);
}

Strings allowed_tools(const AgentPtr& agent) {
  const runtime::StatePtr state = runtime::guarded(agent->state);
  const engine::ToolSet tools = engine::allowed_tool_names_for_state(*state, agent->id);
  return {tools.begin(), tools.end()};
}

// Any other status, including one unknown here, counts as still going in sync and jobs.
bool ended(std::string_view status) { return is_one_of(status, {"completed", "error", "aborted"}); }

/// The controller's agents that typed at this prompt, with their lists.
Locked<std::vector<std::pair<std::string, runtime::StatePtr>>>& typists() {
  // One list for the whole process: note_writer fills it, and check_typists_may_direct reads it
  // without needing an adapter.
  static Locked<std::vector<std::pair<std::string, runtime::StatePtr>>> noted;
  return noted;
}

std::shared_ptr<LinkedTerminal> linked_session_of(const std::string& alias) {
  const runtime::TerminalPtr terminal = runtime::get_terminal(alias);
  return terminal ? std::dynamic_pointer_cast<LinkedTerminal>(runtime::guarded(terminal->session)) : nullptr;
}

}  // namespace

void LinkedTerminal::log(std::string_view line) {
  auto kept = log_.lock();
  *kept += "\n";
  *kept += line;
  *kept = last_chars(*kept, log_kept);
}

void LinkedTerminal::send_keys(std::string_view text) {
  if (!underlying_) throw LinkError("This linked terminal has no local shell input stream");
  underlying_->send_keys(text);
}

std::string LinkedTerminal::read_output(Seconds timeout) {
  // Without a shell the kept log is returned at once and the timeout plays no part.
  return underlying_ ? underlying_->read_output(timeout) : full_output();
}

std::string LinkedTerminal::full_output() { return underlying_ ? underlying_->full_output() : log_.get(); }

void LinkedTerminal::close() {
  if (closed_.exchange(true) || !underlying_) return;
  underlying_->close();
}

RuntimeAdapter::RuntimeAdapter(Json session, std::function<runtime::DepsPtr()> deps,
                               std::function<void(const std::string&)> notice)
    : session_(std::move(session)), deps_(std::move(deps)), notice_(std::move(notice)) {}

bool RuntimeAdapter::manager_exists(const std::string& agent_id) {
  const AgentPtr agent = runtime::get_agent(agent_id);
  const auto lock = runtime::lock_registry();
  // A proxy does not count: the manager has to be an agent of this process.
  return agent && !agent->lifecycle_terminated && !is_linked(*agent);
}

bool RuntimeAdapter::has_terminal(const std::string& name) { return runtime::get_terminal(name) != nullptr; }

bool RuntimeAdapter::has_child_terminals() {
  return std::ranges::any_of(runtime::get_all_terminals(), [](const runtime::TerminalPtr& terminal) {
    return runtime::guarded(terminal->name) != runtime::root_terminal;
  });
}

bool RuntimeAdapter::idle() {
  const auto lock = runtime::lock_registry();
  return std::ranges::none_of(runtime::get_all_agents(), [](const AgentPtr& agent) {
    // Each sign counts by itself: an agent with a resting status is still busy while its thread's
    // event is unset or a deployment is pending.
    return agent->active_assignment || agent->deployment_pending || runtime::is_working(agent->status) ||
           (agent->thread && !agent->thread->is_set());
  });
}

Json RuntimeAdapter::inventory() {
  Json rows = Json::array();
  for (const AgentPtr& agent : runtime::get_all_agents()) {
    const Strings tools = allowed_tools(agent);
    const auto lock = runtime::lock_registry();
    if (!exported(*agent)) continue;
    rows.push_back(Json::object({{"id", agent->id},
                                 {"name", agent->name},
                                 {"primary", agent->role == AgentRole::primary},
                                 {"status", to_string(agent->status)},
                                 {"title", agent->profile.title},
                                 {"role", agent->profile.specialist_role},
                                 {"tags", agent->profile.capability_tags},
                                 {"tools", tools},
                                 {"model", agent->base_model},
                                 {"deployed", !runtime::agent_deployment_terminal(agent).empty()}}));
  }
  return rows;
}

// Puts the exported agents under the controlling agent, whose id is built as parent/owner, and
// keeps their old parents in parents_. leave_child has to run before the next enter_child, or the
// controller would be saved as the original parent.
void RuntimeAdapter::enter_child(const Json& invitation) {
  const Json rows = inventory();
  const auto lock = runtime::lock_registry();
  controlled_.clear();
  for (const Json& row : rows.items()) controlled_.insert(row["id"].str());
  const std::string controller = fmt::format("{}/{}", invitation["parent"].str(), invitation["owner"].str());
  for (const std::string& id : controlled_) {
    const AgentPtr agent = runtime::get_agent(id);
    if (!agent) continue;
    parents_[id] = agent->parent_id;
    agent->term_original_parent = agent->parent_id;
    agent->parent_id = controller;
    // Controlled agents stop listing each other as children, since each of them now answers to the
    // controller.
    std::erase_if(agent->child_ids, [&](const std::string& child) { return controlled_.contains(child); });
  }
}

// Works from parents_, so agents created while the control lasted are left as they are.
void RuntimeAdapter::leave_child() {
  const auto lock = runtime::lock_registry();
  for (const auto& [id, parent] : parents_) {
    const AgentPtr agent = runtime::get_agent(id);
    if (!agent) continue;
    agent->parent_id = parent;
    agent->term_original_parent.reset();
    if (const AgentPtr former = runtime::get_agent(parent); former && !has_item(former->child_ids, id))
      former->child_ids.push_back(id);
  }
  parents_.clear();
  controlled_.clear();
}

// Registers the terminal and one proxy per row, or nothing. The checks come first and the registry
// lock is held throughout, so names found free stay free until they are taken. With the alias
// build, the row with id main becomes build/main.
void RuntimeAdapter::import_child(const Json& invitation, const Json& rows) {
  static const Regex valid_id(R"(^[A-Za-z0-9._-]{1,80}$)");
  const std::string alias = invitation["alias"].str();
  const auto lock = runtime::lock_registry();
  if (std::ranges::count_if(rows.items(), [](const Json& row) { return row["primary"] == Json(true); }) != 1)
    throw LinkError("Execution terminal must export exactly one primary");
  std::set<std::string> ids;
  for (const Json& row : rows.items()) {
    const std::string id = row["id"].is_string() ? row["id"].str() : "";
    // The pattern admits no slash, so an exported id cannot add a further level to the name behind
    // the alias.
    if (!valid_id.test(id) || !ids.insert(id).second) throw LinkError("Invalid or duplicate exported Agent ID");
    if (runtime::get_agent(alias + "/" + id)) throw LinkError("Agent proxy name is already in use");
    if (!row["tools"].is_array() ||
        !std::ranges::all_of(row["tools"].items(), [](const Json& tool) { return tool.is_string(); }))
      throw LinkError("Invalid exported tool policy");
  }
  const runtime::TerminalPtr existing = runtime::get_terminal(alias);
  // A name in use is accepted only for the terminal created for this very invitation; its session
  // is then wrapped, not discarded.
  if (existing && !(invitation["created"].as_bool() && existing->link_creation_id == invitation["id"].str()))
    throw LinkError("Terminal name is already in use");
  const runtime::SessionPtr own = existing ? existing->session : nullptr;
  const auto linked = std::make_shared<LinkedTerminal>(own);
  Strings made;
  try {
    if (existing) {
      existing->session = linked;
    } else {
      runtime::register_terminal(
          {.session = linked, .command = "linked CLI", .name = alias, .parent_terminal = runtime::root_terminal});
    }
    for (const Json& row : rows.items()) {
      const std::string id = alias + "/" + row["id"].str();
      const bool primary = row["primary"].as_bool();
      const AgentPtr agent =
          runtime::register_agent({.name = id,
                                   .depth = 1,
                                   .parent_id = invitation["owner"].str(),
                                   .role = primary ? AgentRole::deployed : AgentRole::pool,
                                   .profile = {.title = or_default(row["title"].text(), "Remote Agent"),
                                               .description = "",
                                               .capability_tags = row["tags"].strings(),
                                               .tool_policy = {.allowed_tools = row["tools"].strings()}},
                                   .replace_existing = false});
      // Noted right after registration, so the rollback also covers an agent whose remaining
      // fields could not be filled in.
      made.push_back(id);
      agent->remote_terminal = alias;
      agent->remote_agent = row["id"].str();
      agent->remote_relation = invitation["id"].str();
      agent->home_terminal = alias;
      agent->base_model = row["model"].text();
      agent->status = runtime::parse_agent_status(row["status"].str()).value_or(AgentStatus::idle);
      if (primary) {
        agent->deployment_terminal = agent->stationed_terminal = alias;
        const runtime::TerminalPtr terminal = runtime::get_terminal(alias);
        terminal->stationed_agent_id = id;
        terminal->dialog_agent_id = id;
      }
    }
    // The last step of the try block: a failed import leaves no entry for remove_child or
    // abandon_jobs to find.
    imported_[invitation["id"].str()] = {alias, made};
  } catch (...) {
    for (const std::string& id : made) runtime::unregister_agent(id);
    if (existing) {
      existing->session = own;
    } else {
      runtime::unregister_terminal(alias);
    }
    throw;
  }
}

void RuntimeAdapter::remove_child(const Json& relation) {
  const auto entry = imported_.extract(relation["id"].str());
  const std::string alias = entry ? entry.mapped().first : relation["alias"].str();
  if (entry) {
    for (const std::string& id : entry.mapped().second) runtime::unregister_agent(id);
  }
  const runtime::TerminalPtr terminal = runtime::get_terminal(alias);
  if (!terminal) return;
  const auto lock = runtime::lock_registry();
  const auto linked = std::dynamic_pointer_cast<LinkedTerminal>(terminal->session);
  // A terminal with its own shell outlives the link: it gets its session back and loses its
  // stationed agent. Otherwise the terminal goes too.
  if (linked && linked->underlying()) {
    terminal->session = linked->underlying();
    terminal->stationed_agent_id.clear();
    terminal->dialog_agent_id.clear();
  } else {
    runtime::unregister_terminal(alias);
  }
}

void RuntimeAdapter::offline(const Json& relation) {
  // Only the flag changes; the proxies stay registered until remove_child, and the next sync sets
  // the flag again.
  if (const auto linked = linked_session_of(relation["alias"].str())) linked->set_online(false);
}

void RuntimeAdapter::admitted(const AgentPtr& agent, const Json& result, const std::string& task) {
  const std::lock_guard assignment(agent->assignment_lock);
  const auto lock = runtime::lock_registry();
  const std::string job = result["job_id"].text();
  // A sync may have recorded the end of a short job before its admission is handled here; making
  // it active again would keep the proxy busy with a job that sync regards as closed.
  if (std::ranges::count(agent->assignment_history, job, &runtime::AgentAssignment::id) > 0) return;
  agent->active_assignment = runtime::AgentAssignment{
      .id = job, .task = task, .terminal_name = agent->remote_terminal, .status = "running", .created_at = unix_time()};
  agent->status = AgentStatus::running;
}

// Brings the proxies in line with one report and returns the jobs that were given up here but
// still run there. Take a job given up during a silence: a report of running returns its id, a
// later completed delivers its result as late, and reports after that change nothing, because
// given_up_ no longer holds the id.
Strings RuntimeAdapter::sync(const Json& relation, const Json& status) {
  const std::string alias = relation["alias"].str();
  const auto linked = linked_session_of(alias);
  if (!linked || linked->closed()) return {};
  linked->set_online(true);
  const std::string relation_id = relation["id"].str();
  const auto linked_agent = [&](const std::string& id) -> AgentPtr {
    const AgentPtr agent = runtime::get_agent(alias + "/" + id);
    // An agent under the same alias may belong to another relation, whose state this report must
    // not touch.
    return agent && runtime::guarded(agent->remote_relation) == relation_id ? agent : nullptr;
  };
  for (const Json& row : status["inventory"].items()) {
    const AgentPtr agent = linked_agent(row["id"].text());
    if (!agent) continue;
    const auto lock = runtime::lock_registry();
    agent->profile.tool_policy.allowed_tools = row["tools"].strings();
    // While a job is active, the job rows decide the status and the inventory does not.
    if (!agent->active_assignment)
      agent->status = runtime::parse_agent_status(row["status"].str()).value_or(AgentStatus::idle);
  }
  Strings abandoned;
  for (const Json& job : status["jobs"].items()) {
    const AgentPtr agent = linked_agent(job["agent"].text());
    if (!agent) continue;
    const std::string id = job["job_id"].text();
    const std::string state = job["status"].text();
    // Held through finish_linked_job to the end of this pass, so admitted and abandon_jobs cannot
    // act on the same agent in between.
    std::unique_lock assignment(agent->assignment_lock);
    auto lock = runtime::lock_registry();
    const auto recorded = std::ranges::find(agent->assignment_history, id, &runtime::AgentAssignment::id);
    if (recorded != agent->assignment_history.end()) {
      if (!ended(state) && recorded->status == "aborted") abandoned.push_back(id);
      // Given up during a silence, it finished there all the same: its result is not lost.
      if (ended(state) && given_up_.erase(id) > 0 && state != "aborted") {
        lock.unlock();
        finish_linked_job(agent, *linked, alias, job, true);
      }
      continue;
    }
    auto& active = agent->active_assignment;
    if (!ended(state)) {
      // The report can overtake the admission; the job is then made active from the report itself.
      if (!active) {
        active = runtime::AgentAssignment{
            .id = id, .task = job["task"].text(), .terminal_name = alias, .status = state, .created_at = unix_time()};
        agent->status = AgentStatus::running;
      }
      continue;
    }
    // Finishing clears the active assignment, so another job that has ended must wait for a report
    // that comes after the current one is over.
    if (active && active->id != id) continue;
    // Given back because finish_linked_job takes this lock itself and sends its message and event
    // after releasing it.
    lock.unlock();
    finish_linked_job(agent, *linked, alias, job);
  }
  return abandoned;
}

// Records one ended job on its proxy, then tells the log, the owning agent and the interface.
// Callers hold the agent's assignment_lock but not the registry lock. With late set, the entry
// that abandon_jobs wrote as aborted is corrected in place, so the history does not list the job
// twice.
void RuntimeAdapter::finish_linked_job(const AgentPtr& agent, LinkedTerminal& linked, const std::string& alias,
                                       const Json& job, bool late) {
  const std::string id = job["job_id"].text(), state = job["status"].text();
  const std::string result = job["result"].text(), error = job["error"].text();
  std::string owner, agent_id;
  {
    const auto lock = runtime::lock_registry();
    const auto entry = std::ranges::find(agent->assignment_history, id, &runtime::AgentAssignment::id);
    if (late && entry != agent->assignment_history.end()) {
      entry->status = state;
      entry->result = result;
      entry->error = error;
    } else {
      agent->active_assignment.reset();
      agent->assignment_history.push_back(
          {.id = id, .task = job["task"].text(), .status = state, .result = result, .error = error});
    }
    // A late end leaves alone an agent that has gone on to other work.
    if (!late || !agent->active_assignment) {
      agent->last_reply = agent->result = result;
      agent->error = error;
      // A completed job leaves the agent idle; any other end is shown as itself, or as error if it
      // is no agent status.
      agent->status =
          state == "completed" ? AgentStatus::idle : runtime::parse_agent_status(state).value_or(AgentStatus::error);
    }
    owner = agent->parent_id;
    agent_id = agent->id;
  }
  linked.log(fmt::format("{}: {}", agent_id, or_default(error, result)));
  Json message = Json::object({{"kind", state == "completed" ? "child-done" : "child-error"},
                               {"from", agent_id},
                               {"run_id", id},
                               {"summary", result},
                               {"error", error},
                               {"status", state}});
  if (late) {
    message.set("note", fmt::format("This job was reported aborted while {} did not answer; it went on there, and "
                                    "this is how it ended.",
                                    alias));
  }
  runtime::send_to_agent(owner, message);
  // Comes after the message, so a failing display cannot cost the owner the result.
  best_effort("announce the end of a job", [&] {
    runtime::ui_hub().emit({.event_type = state == "completed" ? "agent_done" : "agent_error",
                            .agent_id = agent_id,
                            .terminal_name = alias,
                            .run_id = id,
                            .summary = or_default(error, result),
                            .status = state});
  });
}

// Ends the active jobs of a silent instance as aborted, so that their owners hear of an end. The
// other instance is not told here; sync names these jobs if it reports them as still running.
void RuntimeAdapter::abandon_jobs(const Json& relation) {
  const auto entry = imported_.find(relation["id"].str());
  if (entry == imported_.end()) return;
  const auto& [alias, ids] = entry->second;
  const auto linked = linked_session_of(alias);
  if (!linked || linked->closed()) return;
  const std::string error =
      fmt::format("Execution terminal {} has not answered for {:g} s; its job was abandoned", alias, lease_seconds);
  for (const std::string& id : ids) {
    const AgentPtr agent = runtime::get_agent(id);
    if (!agent) continue;
    const std::lock_guard assignment(agent->assignment_lock);
    std::optional<runtime::AgentAssignment> active;
    {
      const auto lock = runtime::lock_registry();
      active = agent->active_assignment;
    }
    if (!active) continue;
    // Entered before the job is recorded as aborted, under the same assignment_lock: when sync
    // finds the history entry, it can tell an abort made here from one that the other instance
    // reported.
    given_up_.insert(active->id);
    finish_linked_job(
        agent, *linked, alias,
        Json::object(
            {{"job_id", active->id}, {"task", active->task}, {"status", "aborted"}, {"result", ""}, {"error", error}}));
  }
}

// Admits a task for a controlled agent. The primary runs on a background thread through
// run_primary_job, the others through start_agent_assignment. Either way the agent's
// _tool_allowlist is narrowed for the length of the job and put back afterwards.
Json RuntimeAdapter::start_job(const std::string& relation_id, const std::string& job_id, const Json& payload) {
  const std::string agent_id = payload["agent"].text();
  const std::string task = payload["task"].text();
  if (!controlled_.contains(agent_id) || is_blank(task)) throw LinkError("Unknown exported Agent or empty task");
  if (!payload["tools"].is_array() ||
      !std::ranges::all_of(payload["tools"].items(), [](const Json& tool) { return tool.is_string(); }))
    throw LinkError("Invalid task tool scope");
  const AgentPtr agent = runtime::get_agent(agent_id);
  if (!agent || is_linked(*agent)) throw LinkError("Agent is unavailable");
  const Strings sent = payload["tools"].strings();
  Strings scope;
  // An intersection, so the controller cannot widen what the agent may do here: with read, edit
  // and run allowed locally and run, read and web sent, read and run remain.
  for (const std::string& tool : allowed_tools(agent)) {
    if (has_item(sent, tool)) scope.push_back(tool);
  }
  if (scope.empty()) scope = {no_tools_marker};

  // Held to the end of the method, so that two requests for one agent cannot both pass the check
  // below.
  const std::lock_guard work(work_lock_);
  for (auto& [id, job] : work_) {
    refresh(job);
    // A second job would save the first one's narrowed list as the original and put that back at
    // its end.
    if (job.agent == agent_id && is_one_of(job.status, {"queued", "running"}))
      throw LinkError("Agent already has a delegated task");
  }
  const runtime::StatePtr state = runtime::guarded(agent->state);
  const Json previous = state->get("_tool_allowlist");
  Job job{.job_id = job_id, .agent = agent_id, .task = task, .relation = relation_id, .admitted_at = unix_time()};
  const auto restore = [state, previous] {
    if (previous.is_null()) {
      state->erase("_tool_allowlist");
    } else {
      state->set("_tool_allowlist", previous);
    }
  };
  if (runtime::guarded(agent->role) == AgentRole::primary) {
    if (const Outcome lease = runtime::begin_primary_run(agent_id); !lease) throw LinkError(lease.message);
    state->set("_tool_allowlist", scope);
    runtime::guarded(agent->chat_history)->append_user(task);
    // job.native stays unset for the primary, which tells refresh that run_primary_job writes the
    // outcome itself.
    work_[job_id] = job;
    // The job may end after the service that owns the adapter has let it go, as the process exits.
    run_in_background("term-job-" + job_id, [self = shared_from_this(), job_id, agent_id, task, previous] {
      self->run_primary_job(job_id, agent_id, task, previous);
    });
    return Json::object({{"ok", true}, {"job_id", job_id}});
  }
  {
    const auto lock = runtime::lock_registry();
    if (agent->active_assignment || runtime::is_working(agent->status))
      throw LinkError("Agent already has active work");
  }
  // Narrowed before the start, since the assignment may begin at once; on_finished puts the old
  // list back, and a failed start does so below.
  state->set("_tool_allowlist", scope);
  const agents::AssignmentStart start =
      agents::start_agent_assignment({.agent_id = agent_id,
                                      .task = task,
                                      .deps = deps_(),
                                      .session = session_,
                                      .on_finished = [restore](const runtime::AgentAssignment&) { restore(); }});
  if (!start.outcome) {
    restore();
    throw LinkError(start.outcome.message);
  }
  // The assignment has an id of its own: refresh looks up the agent's record by it, while the
  // controller knows the job by job_id.
  job.native = start.assignment ? start.assignment->id : "";
  work_[job_id] = job;
  return Json::object({{"ok", true}, {"job_id", job_id}});
}

// Body of the primary's background thread. Standard exceptions become the job's error text, so the
// steps after the loop still run: the allowlist is put back, the job entry is settled and the run
// is ended.
void RuntimeAdapter::run_primary_job(const std::string& job_id, const std::string& agent_id, const std::string& task,
                                     const Json& previous) {
  const AgentPtr agent = runtime::get_agent(agent_id);
  std::string reply, error;
  if (agent) {
    try {
      const ScopeExit bound = runtime::thread_agent(agent_id);
      const engine::TurnResult result = engine::run_agent_loop({.deps = deps_(),
                                                                .input = task,
                                                                .session = session_,
                                                                .state = runtime::guarded(agent->state),
                                                                .chat_history = runtime::guarded(agent->chat_history),
                                                                .depth = 0,
                                                                .agent_id = agent_id,
                                                                .interrupt_event = agent->abort_event,
                                                                .message_queue = agent->message_queue,
                                                                .continue_thread = true});
      reply = engine::harvest_agent_reply(&result, *runtime::guarded(agent->chat_history));
      if (!result.success() && !agent->abort_event.is_set()) error = engine::describe_exit_reason(result);
    } catch (const Error& failure) {
      error = fmt::format("{}: {}", failure.kind(), failure.what());
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  }
  // start_job reads the old allowlist under this lock, so it cannot take the narrowed one for the
  // original.
  const std::lock_guard work(work_lock_);
  const bool aborted = agent && agent->abort_event.is_set();
  if (agent) {
    const runtime::StatePtr state = runtime::guarded(agent->state);
    if (previous.is_null()) {
      state->erase("_tool_allowlist");
    } else {
      state->set("_tool_allowlist", previous);
    }
  }
  if (const auto found = work_.find(job_id); found != work_.end()) {
    Job& job = found->second;
    job.status = aborted ? "aborted" : !error.empty() ? "error" : "completed";
    job.result = last_chars(reply, result_kept);
    job.error = error;
    job.completed_at = unix_time();
  }
  // Comes last because it ends the run that begin_primary_run opened: by then the primary has its
  // own tool list back and the job entry is settled.
  runtime::finish_primary_run(agent_id, {.reply = reply, .error = error, .aborted = aborted});
  if (agent && !runtime::guarded(agent->lifecycle_terminated))
    best_effort("save the agent state", [&] { agents::save_agent_state(agent); });
}

// Copies the state of an assignment into its job; callers hold work_lock_. If the agent is gone,
// or its record is neither active nor in the history, the job keeps what it last had.
void RuntimeAdapter::refresh(Job& job) {
  if (!job.native) return;
  const AgentPtr agent = runtime::get_agent(job.agent);
  if (!agent) return;
  const auto lock = runtime::lock_registry();
  if (agent->active_assignment && agent->active_assignment->id == *job.native) {
    job.status = agent->active_assignment->status;
    return;
  }
  for (const auto& done : agent->assignment_history) {
    if (done.id != *job.native) continue;
    // ended does not know interrupted; left as it is, the job would go on being listed among the
    // running ones.
    job.status = done.status == "interrupted" ? "aborted" : done.status;
    job.result = last_chars(done.result, result_kept);
    job.error = done.error;
    job.completed_at = done.completed_at.value_or(unix_time());
  }
}

// Running jobs come first, by admission, then the ended ones, by completion. The collected
// pointers lead into work_, so the lock has to be held until the rows are built.
Json RuntimeAdapter::jobs(const std::string& relation_id) {
  const std::lock_guard work(work_lock_);
  std::vector<const Job*> running, finished;
  for (auto& [id, job] : work_) {
    if (job.relation != relation_id) continue;
    refresh(job);
    (ended(job.status) ? finished : running).push_back(&job);
  }
  std::ranges::sort(running, {}, &Job::admitted_at);
  std::ranges::sort(finished, {}, &Job::completed_at);
  // Drops the oldest: of 130 ended jobs the first 2 go and 128 are reported. Running jobs are not
  // cut.
  if (finished.size() > ended_reported) finished.erase(finished.begin(), finished.end() - ended_reported);
  Json rows = Json::array();
  for (const auto* group : {&running, &finished}) {
    for (const Job* job : *group) {
      rows.push_back(Json::object({{"job_id", job->job_id},
                                   {"agent", job->agent},
                                   {"task", job->task},
                                   {"status", job->status},
                                   {"result", job->result},
                                   {"error", job->error},
                                   {"completed_at", job->completed_at > 0 ? Json(job->completed_at) : Json()}}));
    }
  }
  return rows;
}

// Does nothing for an unknown job, for one of another relation or for one already over, so a
// repeated request has no effect.
void RuntimeAdapter::cancel_job(const std::string& relation_id, const std::string& job_id) {
  const std::lock_guard work(work_lock_);
  const auto found = work_.find(job_id);
  if (found == work_.end() || found->second.relation != relation_id) return;
  Job& job = found->second;
  refresh(job);
  if (!is_one_of(job.status, {"queued", "running"})) return;
  const AgentPtr agent = runtime::get_agent(job.agent);
  if (!agent) return;
  // The assignment may have ended since refresh released the registry lock, and abort_agent is
  // given the agent, not the job; this second look keeps it from hitting work that came after.
  const bool current = !job.native || [&] {
    const auto lock = runtime::lock_registry();
    return agent->active_assignment && agent->active_assignment->id == *job.native;
  }();
  if (current) runtime::abort_agent(job.agent);
}

void RuntimeAdapter::cancel_owned(const std::string& relation_id) {
  // jobs has released work_lock_ by the time the loop starts, and cancel_job takes it anew for
  // each job. Ended jobs may be listed too and are passed over there.
  const Json listed = jobs(relation_id);
  for (const Json& job : listed.items()) cancel_job(relation_id, job["job_id"].str());
}

Json RuntimeAdapter::deploy(const std::string& agent_id) {
  const AgentPtr agent = controlled_.contains(agent_id) ? runtime::get_agent(agent_id) : nullptr;
  if (!agent) throw LinkError("Unknown exported Agent");
  const bool primary = runtime::guarded(agent->role) == AgentRole::primary;
  return Json::object({{"agent", agent_id}, {"terminal", primary ? "term0" : "private PTY"}});
}

void RuntimeAdapter::note_writer(const std::string& writer, const Strings& tools) {
  // The writer's lists as a scope of its own: the triggers judge it as they judge an agent of this process.
  const runtime::StatePtr lists = runtime::AgentState::create(
      Json::object({{"_tool_allowlist", tools.empty() ? Strings{no_tools_marker} : tools}}));
  {
    auto noted = typists().lock();
    std::erase_if(*noted, [&](const auto& typist) { return typist.first == writer; });
    noted->emplace_back(writer, lists);
  }
  for (const runtime::TerminalPtr& terminal : runtime::get_all_terminals())
    runtime::note_terminal_writer(*terminal, writer, lists);
}

// Refuses when the target may use a tool that a noted typist lacks, since typing could otherwise
// get that tool used on the typist's behalf. The first such typist decides the message; with none
// noted, the check succeeds.
Outcome check_typists_may_direct(const std::string& target_id) {
  const auto noted = typists().get();
  for (const auto& [typist, lists] : noted) {
    if (const std::string beyond = engine::tools_beyond(*lists, typist, target_id); !beyond.empty()) {
      return Outcome::failure(fmt::format(
          "agent '{}' of the controlling instance typed at this prompt, and '{}' may use tools that its lists leave "
          "out ({})",
          typist, target_id, beyond));
    }
  }
  return Outcome::success();
}

// Collects the relations first, because cancel_owned takes work_lock_ itself. It requests the
// aborts and does not wait for them: a primary's job may end later, on a thread that holds its own
// reference to the adapter.
void RuntimeAdapter::close() {
  std::set<std::string> relations;
  {
    const std::lock_guard work(work_lock_);
    for (const auto& [id, job] : work_) relations.insert(job.relation);
  }
  for (const std::string& relation : relations) cancel_owned(relation);
}

}  // namespace qorvane::fleet::link
