/*
 * Routes tasks to agents and manages the terminals they are stationed in. A request enters through
 * assign(), which admits each request identity once; admit() then asks preview() for a decision
 * and either gives the task to an existing agent or spawns a child, and route_parallel() feeds a
 * batch through the same path. Agents with a remote terminal are handed to the LinkedWork object
 * in a shared slot, while the rest are handled through the runtime registry. Methods that take
 * both an agent's assignment lock and the registry lock take the assignment lock first. Slow work
 * runs with the locks released, and its conditions are checked again afterwards.
 */
#include "fleet/station.hpp"

#include "agents/branches/branch.hpp"
#include "agents/children/spawn.hpp"
#include "agents/employees/assignment.hpp"
#include "agents/roles.hpp"
#include "base/git.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "engine/tool_scope.hpp"
#include "fleet/link/adapter.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::fleet {
namespace {

using agents::RouteDecision;
using agents::RouteRequest;
using runtime::AgentPtr;
using runtime::AgentStatus;
using Action = RouteDecision::Action;

constexpr size_t output_tail_chars = 12'000;
// Stands in the allowlist of a child whose owner has no tools, so that spawn() never passes an
// empty list.
constexpr const char* no_tools_marker = "__route_no_tools__";

// The slot is created on first use. It holds null until set_linked_work() fills it, so users of
// linked_work() must test what they get.
Locked<std::shared_ptr<LinkedWork>>& linked_slot() {
  static Locked<std::shared_ptr<LinkedWork>> slot;
  return slot;
}

StationResult failure(std::string message, std::string_view action = {}) {
  return {.ok = false, .message = std::move(message), .action = std::string(action)};
}

// A non-empty remote terminal decides whether assignment, deployment and cancellation go through
// LinkedWork or the local runtime.
bool is_linked(const AgentPtr& agent) { return !runtime::guarded(agent->remote_terminal).empty(); }

/// Under the registry lock.
bool routing_busy(const runtime::AgentInfo& agent) {
  // A pending deployment counts as busy, so the router does not hand a task to an agent that is
  // just being moved.
  return agent.active_assignment || agent.deployment_pending || runtime::is_working(agent.status);
}

/// Queued, running or waiting: the statuses that hold a deployment back.
bool deploy_busy(const runtime::AgentInfo& agent) {
  return agent.active_assignment || agent.deployment_pending ||
         (agent.status == AgentStatus::queued || agent.status == AgentStatus::running ||
          agent.status == AgentStatus::waiting);
}

// A name with no registered terminal counts as not alive, the same as one whose session has ended.
bool terminal_alive(const std::string& name) {
  const runtime::TerminalPtr terminal = runtime::get_terminal(name);
  return terminal && runtime::is_live(terminal->session);
}

/// What an agent may use when it works in its profile's role.
Strings profile_tools(const runtime::AgentInfo& agent) {
  // The tools are worked out on a throwaway state that holds just the profile's role, so what the
  // agent's current run has put in its own state does not affect the result.
  const auto state = runtime::AgentState::create(agent.profile.specialist_role.empty()
                                                     ? Json::object()
                                                     : Json::object({{"_role_name", agent.profile.specialist_role}}));
  const engine::ToolSet allowed = engine::allowed_tool_names_for_state(*state, agent.id);
  return {allowed.begin(), allowed.end()};
}

// Unlike profile_tools(), this reads the owner's own state, so the result reflects what the owner
// may use at this moment.
engine::ToolSet owner_tools(const AgentPtr& owner) {
  const runtime::StatePtr state = runtime::guarded(owner->state);
  return engine::allowed_tool_names_for_state(*state, owner->id);
}

// An owner whose abort event is set counts as gone even before its lifecycle has ended, so no new
// work is admitted for a manager that is being cancelled.
bool manager_gone(const AgentPtr& owner) {
  return !owner || runtime::guarded(owner->lifecycle_terminated) || owner->abort_event.is_set();
}

// An unknown role, or one with an empty tool list, is not read-only, because an empty list sets no
// limit in preview(). A role with fs.read and web.search qualifies; one tool outside the set
// disqualifies it. Both the worktree demand in spawn() and the repository check in preview() hang
// on this answer.
bool is_read_only_role(const std::string& name) {
  static const std::set<std::string> read_only{"fs.ls",     "fs.glob",    "fs.grep",    "fs.read",
                                               "web.fetch", "web.search", "tool.search"};
  const agents::SpecialistRole* role = agents::get_role(name);
  return role && !role->allowed_tools.empty() &&
         std::ranges::all_of(role->allowed_tools, [](const std::string& tool) { return read_only.contains(tool); });
}

// The first non-empty value wins: the state's cwd, then its _task_cwd, then the directory of this
// process.
Path working_directory_of(const AgentPtr& owner) {
  const runtime::StatePtr state = runtime::guarded(owner->state);
  return or_default(state->text("cwd"), state->text("_task_cwd", current_dir().string()));
}

std::string scope_terminal_of(const AgentPtr& agent) {
  return or_default(runtime::agent_scope_terminal(agent), runtime::root_terminal);
}

// Without an allowed list the text starts with "inherit". With fs.read and fs.grep allowed and
// nothing denied it reads "fs.read, fs.grep | denied: none".
std::string tools_summary(const runtime::AgentToolPolicy& policy) {
  const std::string allowed = policy.allowed_tools ? join(*policy.allowed_tools, ", ") : "inherit";
  return fmt::format("{} | denied: {}", allowed, or_default(join(policy.denied_tools, ", "), "none"));
}

/// Under the registry lock.
AgentView view_of(const runtime::AgentInfo& agent, const AgentPtr& record) {
  const auto& active = agent.active_assignment;
  const std::string role(to_string(agent.role));
  std::string task_terminal = active ? active->terminal_name : agent.ephemeral_session ? "private PTY" : "";
  // This is the identity that cancel() compares: the active assignment's id, else a subagent's own
  // id, else nothing. Both places must keep the same rule, or a task shown here could not be
  // cancelled.
  std::string run_id = active ? active->id : agent.role == runtime::AgentRole::subagent ? agent.id : "";
  std::string task =
      active ? active->task : or_default(agent.state->text("objective"), agent.state->text("_assignment_task"));
  const Json queued = runtime::scheduler_status(agent.id)["queue_position"];
  return {.id = agent.id,
          .name = agent.name,
          .parent_id = agent.parent_id,
          .role = role,
          .status = std::string(to_string(agent.status)),
          .home = agent.home_terminal,
          .deployment = runtime::agent_deployment_terminal(record),
          .task_terminal = std::move(task_terminal),
          .run_id = std::move(run_id),
          .task = std::move(task),
          .reason = agent.route_reason,
          .result = or_default(agent.error, or_default(agent.last_reply, agent.result)),
          .stage = agent.stage,
          .tools = tools_summary(agent.profile.tool_policy),
          .model = or_default(agent.base_model, "inherit"),
          .queue_position = queued.is_null() ? "" : std::to_string(queued.as_int())};
}

}  // namespace

// Returns a copy of the pointer, so the object stays alive for the caller even if
// set_linked_work() replaces it meanwhile.
std::shared_ptr<LinkedWork> linked_work() { return *linked_slot().lock(); }
void set_linked_work(std::shared_ptr<LinkedWork> work) { *linked_slot().lock() = std::move(work); }

// The rows are gathered under one registry lock, so they describe the same moment, but they can be
// out of date once it is released. admit() therefore looks the chosen agent up again.
std::vector<agents::Candidate> StationService::candidates() const {
  const auto lock = runtime::lock_registry();
  std::vector<agents::Candidate> rows;
  for (const AgentPtr& agent : runtime::get_all_agents()) {
    const std::string deployment = runtime::agent_deployment_terminal(agent);
    // A linked agent depends on its remote terminal. Another agent depends on its deployment, and
    // one with no deployment counts as alive because there is no terminal it could have lost.
    const bool alive = !agent->remote_terminal.empty() ? terminal_alive(agent->remote_terminal)
                                                       : deployment.empty() || terminal_alive(deployment);
    rows.push_back({.id = agent->id,
                    .parent_id = agent->parent_id,
                    .role = agent->role,
                    .specialist_role = agent->profile.specialist_role,
                    .tags = agent->profile.capability_tags,
                    .tool_policy = {.allowed_tools = profile_tools(*agent),
                                    .denied_tools = agent->profile.tool_policy.denied_tools},
                    .busy = routing_busy(*agent),
                    .terminated = agent->lifecycle_terminated,
                    .terminal_alive = alive});
  }
  return rows;
}

namespace {

/// A linked terminal's card shows the jobs it finished; its screen is in the terminal manager.
std::string card_output(const runtime::SessionPtr& session) {
  // The cast yields null for a null session too, which then falls through to an empty text.
  if (const auto linked = std::dynamic_pointer_cast<link::LinkedTerminal>(session)) return linked->job_log();
  return session ? session->full_output() : "";
}

}  // namespace

// Agents and terminals are read under one lock, so an agent's deployment and a terminal's owner
// agree with each other. The output is cut to its last 12,000 characters.
std::pair<std::vector<AgentView>, std::vector<TerminalView>> StationService::snapshot() const {
  const auto lock = runtime::lock_registry();
  std::vector<AgentView> agents;
  for (const AgentPtr& agent : runtime::get_all_agents()) agents.push_back(view_of(*agent, agent));
  std::vector<TerminalView> terminals;
  for (const runtime::TerminalPtr& terminal : runtime::get_all_terminals()) {
    const runtime::SessionPtr& session = terminal->session;
    terminals.push_back({.name = terminal->name,
                         .parent = terminal->parent_terminal,
                         .owner = terminal->stationed_agent_id,
                         .alive = runtime::is_live(session),
                         .output = last_chars(card_output(session), output_tail_chars),
                         .created_at = terminal->created_at});
  }
  return {std::move(agents), std::move(terminals)};
}

// Decides without changing anything. A decision other than spawn is returned as it is; a spawn has
// to pass further checks on tools, tags and isolation. The result holds only for the moment, so
// admit() runs this again instead of taking an earlier preview.
RouteDecision StationService::preview(const RouteRequest& request) const {
  const AgentPtr owner = runtime::get_agent(request.owner_id);
  if (manager_gone(owner)) return {.reason = "Manager has ended or was cancelled."};
  if (!request.role.empty() && !agents::get_role(request.role)) return {.reason = "Unknown specialist role."};
  RouteDecision decision = agents::decide(request, candidates(), runtime::can_spawn(owner->id));
  if (decision.action != Action::spawn) return decision;

  const std::string role = or_default(request.role, agents::suggest_role(request.task));
  engine::ToolSet tools = owner_tools(owner);
  if (const agents::SpecialistRole* known = agents::get_role(role); known && !known->allowed_tools.empty()) {
    // A child gets what both its owner and its role allow: an owner with fs.read and fs.grep and a
    // role with fs.read and web.fetch leave fs.read. If the request needs fs.grep, the spawn is
    // refused below.
    std::erase_if(tools, [&](const std::string& tool) { return !has_item(known->allowed_tools, tool); });
  }
  const bool covered =
      std::ranges::all_of(request.required_tools, [&](const std::string& tool) { return tools.contains(tool); });
  // A request that names capability tags is never met by a new child, even when its tools are
  // covered; the tags are matched against the profiles of existing agents only.
  if (!request.capability_tags.empty() || !covered)
    return {.reason = "Child cannot satisfy the declared capabilities and tools."};
  // A role that may write needs a worktree of its own, which takes a Git repository. Outside one,
  // the task stays with its parent.
  if (!is_read_only_role(role) && !is_git_repo(working_directory_of(owner))) {
    return {.action = Action::parent,
            .reason = "Automatic writing tasks require Git worktree isolation; keep this task with its parent."};
  }
  decision.reason += fmt::format(" Role: {}.", or_default(role, "general"));
  return decision;
}

// Makes admission idempotent. A repeat of the same request waits for the first one to settle and
// gets its stored result, while a different request under the same four-part key is refused.
// Failures are stored too, so a new attempt after a failure needs a new request id.
StationResult StationService::assign(const RouteRequest& request, const AdmitContext& context) {
  if (request.request_id.empty()) return failure("A request identity is required.");
  const RequestKey key{request.session_id, request.run_id, request.owner_id, request.request_id};
  {
    std::unique_lock lock(admissions_mutex_);
    for (;;) {
      // The lookup is repeated after each wake-up, because the wait releases the mutex and the
      // entry may be gone by then. The same loop also absorbs spurious wake-ups and those meant
      // for another key.
      const auto pending = pending_.find(key);
      if (pending == pending_.end()) break;
      if (pending->second != request) return failure("Request identity conflicts with another task.");
      admitted_.wait(lock);
    }
    if (const auto done = requests_.find(key); done != requests_.end()) {
      if (done->second.first != request) return failure("Request identity conflicts with another task.");
      return done->second.second;
    }
    // Pending requests count as well, since each may become a stored result. Repeats of known
    // requests were answered above and still work when the history is full.
    if (requests_.size() + pending_.size() >= request_capacity)
      return failure("Station request history is full; start a new runtime before admitting more work.");
    // The key is reserved under the same lock that found it free, so two callers cannot both admit
    // it. The mutex is then released, and slow admissions under other keys can run side by side.
    pending_.emplace(key, request);
  }
  // Declared before the scope guard so that it is still alive when the guard reads it; locals are
  // destroyed in reverse order.
  std::optional<StationResult> result;
  ScopeExit settle([&] {
    const std::lock_guard lock(admissions_mutex_);
    pending_.erase(key);
    // If something other than an Error escapes, there is no result. The key is then freed without
    // a stored answer, and the same request may be tried again.
    if (result) requests_.insert_or_assign(key, std::pair{request, *result});
    // Waiters for different keys share this condition variable, so waking just one might pick a
    // caller whose request has not settled.
    admitted_.notify_all();
  });
  try {
    result = admit(request, context);
  } catch (const Error& error) {
    result = failure(fmt::format("Admission failed: {}: {}", error.kind(), error.what()));
  }
  return *result;
}

StationResult StationService::admit(const RouteRequest& request, const AdmitContext& context) {
  const RouteDecision decision = preview(request);
  if (decision.action == Action::spawn) return spawn(request, decision, context);
  // Other decisions come back as failures that carry the action's name, so the caller can tell a
  // task that stays with its parent from other refusals.
  if (decision.action != Action::assign) return failure(decision.reason, agents::action_name(decision.action));

  const AgentPtr agent = runtime::get_agent(decision.agent_id);
  // The agent may have ended between the decision and this lookup.
  if (!agent) return failure("Agent has ended.", "assign");
  if (is_linked(agent)) {
    const auto link = linked_work();
    // Errors from the linked path are not handled here; assign() turns them into a stored failure.
    if (!link) throw ValueError("Terminal linking is not running in this CLI");
    const engine::ToolSet tools = owner_tools(runtime::get_agent(request.owner_id));
    const std::string job = link->assign(agent, request, Strings(tools.begin(), tools.end()));
    return {.ok = true,
            .message = fmt::format("Assigned {} in {}.", agent->id, runtime::guarded(agent->remote_terminal)),
            .agent_id = agent->id,
            .run_id = job,
            .action = "assign"};
  }
  // The owner goes along as the expected parent, because the agent may have changed hands since
  // the decision. The run id stays empty unless the assignment really started.
  const agents::AssignmentStart start = agents::start_agent_assignment({.agent_id = agent->id,
                                                                        .task = request.task,
                                                                        .deps = context.deps,
                                                                        .session = context.session,
                                                                        .events_cb = context.events_cb,
                                                                        .expected_parent_id = request.owner_id});
  return {.ok = start.outcome.ok,
          .message = start.outcome.message,
          .agent_id = agent->id,
          .run_id = start.outcome.ok && start.assignment ? start.assignment->id : "",
          .action = "assign"};
}

StationResult StationService::spawn(const RouteRequest& request, const RouteDecision& decision,
                                    const AdmitContext& context) {
  // preview() derives the role by the same expression. The two must stay alike, or the child would
  // start in a role whose tools and isolation were not checked.
  const std::string role = or_default(request.role, agents::suggest_role(request.task));
  const AgentPtr owner = runtime::get_agent(request.owner_id);
  if (!owner) return failure("Manager ended before admission.", "spawn");
  const engine::ToolSet tools = owner_tools(owner);
  // The allowlist is the owner's whole tool set, not yet narrowed to the role, which is passed
  // separately.
  Json allowlist = tools.empty() ? Json::array({no_tools_marker}) : Json(Strings(tools.begin(), tools.end()));
  const std::string child_id = agents::spawn_subagent(
      {.parent_id = owner->id, .deps = context.deps, .session = context.session, .events_cb = context.events_cb},
      {.task = request.task,
       .role = role,
       .state_overrides =
           Json::object({{"_require_worktree", !is_read_only_role(role)}, {"_tool_allowlist", allowlist}}),
       .group_id = request.group_id,
       .concurrency_limit = request.concurrency_limit});
  const AgentPtr child = child_id.empty() ? nullptr : runtime::get_agent(child_id);
  if (!child) return failure("Could not start child.", "spawn");
  {
    const auto lock = runtime::lock_registry();
    // A child can have an id and yet have failed already, so its status is read under the registry
    // lock before the reason is written to it.
    if (child->status == AgentStatus::error || child->status == AgentStatus::aborted)
      return failure(or_default(child->error, "Could not start child."), "spawn");
    child->route_reason = decision.reason;
  }
  // A child without a group gets a branch of its own. One with a group is added to the shared
  // branch by route_parallel(), so opening another here would list it twice.
  if (request.group_id.empty()) {
    try {
      agents::open_branch(owner->id, agents::BranchKind::single, {{child_id, request.task}});
    } catch (...) {
      // The child is already running when its branch fails to open. It is aborted so that it does
      // not go on outside a branch, and the rethrown error reaches assign().
      runtime::abort_agent(child_id);
      throw;
    }
  }
  return {.ok = true,
          .message = fmt::format("Routed task to {}. {}", child_id, decision.reason),
          .agent_id = child_id,
          .run_id = child_id,
          .action = "spawn"};
}

// Admits the tasks one after another into one branch and returns one result per task, in the order
// given. max_parallel does not limit how many are admitted; it goes along with each request as the
// concurrency limit.
std::vector<StationResult> StationService::route_parallel(const std::string& owner_id, const Strings& tasks,
                                                          const AdmitContext& context, const std::string& run_id,
                                                          const std::string& session_id, int max_parallel) {
  const Json budget_setting = foundation::get_runtime_config("auto_pilot_budget_tokens");
  // An empty string as the setting gives a budget of 0, and 50,000 is the fallback when no integer
  // can be read.
  const int64_t token_max =
      budget_setting.is_string() && budget_setting.str().empty() ? 0 : budget_setting.as_int(50'000);
  // The branch is opened without members first, because its id is needed as the group of each
  // request.
  const agents::BranchPtr branch =
      agents::open_branch(owner_id, agents::BranchKind::parallel, {}, {.token_max = token_max});
  std::vector<StationResult> results;
  // Runs on exceptions too, so the branch never stays open for further members. With no member
  // there is nothing whose end could finish it, so it is closed here.
  ScopeExit finish([&] {
    branch->seal();
    if (branch->members().empty()) branch->close("No tasks admitted.");
  });
  for (size_t index = 0; index < tasks.size(); ++index) {
    // The index makes the key unique within the batch: auto-0, auto-1 and so on. Without a run id
    // the branch id takes its place, which keeps the keys of separate batches apart. A
    // max_parallel of 0 or less is raised to 1.
    const RouteRequest request{.owner_id = owner_id,
                               .task = tasks[index],
                               .request_id = fmt::format("auto-{}", index),
                               .session_id = session_id,
                               .run_id = or_default(run_id, branch->id),
                               .group_id = branch->id,
                               .concurrency_limit = std::max(1, max_parallel)};
    // The status is read anew for each task, because the batch may be stopped while an earlier
    // task is being admitted. The remaining tasks then get a failure instead of being dropped from
    // the results.
    StationResult result = branch->status() == agents::BranchStatus::open
                               ? assign(request, context)
                               : failure("Batch stopped before task admission.", "parent");
    // The branch can also stop between that check and this call. The agent just started is then
    // aborted, since it would belong to no batch.
    if (result.ok && !branch->add_member(result.agent_id, request.task)) {
      runtime::abort_agent(result.agent_id);
      result = failure("Batch stopped during task admission.", "parent");
    }
    if (!result.ok) {
      runtime::send_to_agent(
          owner_id,
          Json::object(
              {{"from", "router"}, {"kind", "child-error"}, {"task", request.task}, {"error", result.message}}));
    }
    results.push_back(std::move(result));
  }
  return results;
}

// Works in three steps: reserve the agent under its locks, find or start the terminal without
// them, then check again and station the agent under the registry lock. A linked agent leaves this
// path at once, and its requested name goes to the link as given, without the name check below.
StationResult StationService::deploy(const std::string& agent_id, const std::string& requested,
                                     const std::string& owner_id, const TerminalFactory& create_terminal) {
  static const Regex valid_name(R"(^[A-Za-z0-9._-]{1,64}$)");
  const AgentPtr found = runtime::get_agent(agent_id);
  if (found && is_linked(found)) {
    try {
      const auto link = linked_work();
      if (!link) throw ValueError("Terminal linking is not running in this CLI");
      link->deploy(found, requested, owner_id);
      return {.ok = true, .message = fmt::format("Stationed {} in {}.", agent_id, requested), .agent_id = agent_id};
    } catch (const Error& error) {
      return failure(error.what());
    }
  }
  if (!valid_name.test(requested)) return failure("Invalid terminal name.");
  // These names are matched without regard to case, so "Here" and "TERM0" both mean the root
  // terminal.
  const std::string terminal =
      is_one_of(to_lower(requested), {"here", "term0", "current"}) ? runtime::root_terminal : requested;
  if (!found) return failure("Agent not found.");
  const AgentPtr& agent = found;
  std::string remembered;
  {
    // The assignment lock comes before the registry lock here, in undeploy() and in cancel().
    // Taking them the other way round could deadlock.
    const std::lock_guard assignment(agent->assignment_lock);
    const auto lock = runtime::lock_registry();
    if (deploy_busy(*agent)) return failure("Finish or cancel active work before deployment.");
    if (agent->id != owner_id && agent->parent_id != owner_id)
      return failure("Agent is not a direct child of this manager.");
    remembered = runtime::agent_deployment_terminal(agent);
    // The flag keeps the agent reserved after the locks are released: routing_busy() and
    // deploy_busy() both report it as busy, so neither a task nor a second deployment can slip in
    // while the terminal starts.
    agent->deployment_pending = true;
  }
  runtime::SessionPtr created;
  bool committed = false;
  // Runs on every way out from here. A session that was started but not committed is closed, and
  // the reservation is lifted. The registry lock below lies in an inner scope and is already
  // released by then, which keeps the lock order intact.
  ScopeExit cleanup([&] {
    if (created && !committed) best_effort("close a created terminal", [&] { created->close(); });
    const std::lock_guard assignment(agent->assignment_lock);
    runtime::set_guarded(agent->deployment_pending, false);
  });
  try {
    if (const runtime::TerminalPtr existing = runtime::get_terminal(terminal)) {
      // A dead terminal keeps its name until it is removed, so it is neither revived nor silently
      // replaced.
      if (!runtime::is_live(runtime::guarded(existing->session)))
        return failure("Terminal has ended; remove it before reusing its name.");
    } else {
      // Without a factory the session stays null, and the deployment ends at the next check.
      created = create_terminal ? create_terminal(terminal) : nullptr;
      if (!runtime::is_live(created)) return failure("Terminal did not start.");
    }
    const auto lock = runtime::lock_registry();
    const AgentPtr owner = runtime::get_agent(owner_id);
    // Starting a terminal takes time, so the earlier findings are checked again. The pointer
    // comparison catches an id that now belongs to another agent object, and the remembered
    // deployment catches a move made in between.
    if (runtime::get_agent(agent_id) != agent || agent->lifecycle_terminated || manager_gone(owner) ||
        runtime::agent_deployment_terminal(agent) != remembered) {
      return failure("Agent or manager changed during deployment.");
    }
    if (created) {
      // The parent is the owner's scope terminal, which is what close_terminal() later compares to
      // decide whether this manager may close it.
      runtime::register_terminal({.session = created,
                                  .command = created->command(),
                                  .name = terminal,
                                  .parent_terminal = scope_terminal_of(owner)});
      if (!runtime::station_agent(agent_id, terminal)) {
        // Takes back the registration so that no terminal without its agent stays listed.
        // committed is still false, so the guard closes the session as well.
        runtime::unregister_terminal(terminal);
        return failure("Deployment is no longer valid.");
      }
      committed = true;
    } else if (!runtime::station_agent(agent_id, terminal)) {
      return failure("Terminal is occupied or deployment is no longer valid.");
    }
  } catch (const Error& error) {
    return failure(error.what());
  }
  return {.ok = true, .message = fmt::format("Stationed {} → {}.", agent_id, terminal), .agent_id = agent_id};
}

// Holds both locks from the checks through unstation_agent(), so the agent's state cannot change
// in between under either lock. The primary agent is refused even when the parent matches.
StationResult StationService::undeploy(const std::string& agent_id, const std::string& owner_id) {
  const AgentPtr agent = runtime::get_agent(agent_id);
  if (agent && is_linked(agent)) return failure("Linked Agents stay in their execution terminal; use /term release.");
  if (!agent) return failure("Agent has ended.");
  const std::lock_guard assignment(agent->assignment_lock);
  const auto lock = runtime::lock_registry();
  if (agent->parent_id != owner_id || agent->role == runtime::AgentRole::primary)
    return failure("Only this manager's employees can be unstationed.");
  if (deploy_busy(*agent)) return failure("Finish or cancel active work first.");
  runtime::unstation_agent(agent_id);
  return {.ok = true, .message = fmt::format("Unstationed {}.", agent_id), .agent_id = agent_id};
}

// The caller must name the run it saw, so that a late request does not stop a newer task of the
// same agent. Success means that cancellation was requested, not that the work has stopped.
StationResult StationService::cancel(const std::string& agent_id, const std::string& run_id,
                                     const std::string& owner_id) {
  const AgentPtr agent = runtime::get_agent(agent_id);
  if (agent && is_linked(agent)) {
    std::string job;
    {
      const auto lock = runtime::lock_registry();
      if (agent->parent_id != owner_id || !agent->active_assignment || agent->active_assignment->id != run_id)
        return failure("Task changed or belongs to another manager.");
      // The id is copied under the lock, because the link is called after its release and the
      // assignment may be gone by then.
      job = agent->active_assignment->id;
    }
    try {
      const auto link = linked_work();
      if (!link) throw ValueError("Terminal linking is not running in this CLI");
      link->cancel(agent, job);
      return {.ok = true, .message = "Remote cancellation requested.", .agent_id = agent_id, .run_id = run_id};
    } catch (const Error& error) {
      return failure(error.what());
    }
  }
  if (!agent) return failure("Agent has ended.");
  {
    const std::lock_guard assignment(agent->assignment_lock);
    const auto lock = runtime::lock_registry();
    // A subagent without an assignment is identified by its own id, so a subagent "a7" is
    // cancelled with run id "a7". An employee without an assignment has no identity and is
    // refused.
    const std::string identity = agent->active_assignment                      ? agent->active_assignment->id
                                 : agent->role == runtime::AgentRole::subagent ? agent->id
                                                                               : "";
    if (agent->parent_id != owner_id || identity.empty() || identity != run_id)
      return failure("Task changed or is not owned by this manager; refresh first.");
  }
  // Called after both locks are released.
  runtime::abort_agent(agent_id);
  return {.ok = true,
          .message = "Cancellation requested; resources release when execution stops.",
          .agent_id = agent_id,
          .run_id = run_id};
}

// Collects the terminal, its descendants and the agents that live or are stationed in them.
// close_terminal() calls this while it already holds the registry lock, so that lock must stay one
// that a thread can take twice.
TerminalImpact StationService::terminal_impact(const std::string& name) const {
  const auto lock = runtime::lock_registry();
  std::set<std::string> names{name};
  // Passes repeat until one adds nothing. If t3 under t2 is listed before t2 under t1, then
  // starting at t1 the first pass finds t2, the second t3, and the third ends the loop. Growth
  // counts new names only, so even a cycle of parents comes to an end.
  for (bool grew = true; grew;) {
    grew = false;
    for (const runtime::TerminalPtr& terminal : runtime::get_all_terminals()) {
      if (names.contains(terminal->parent_terminal) && names.insert(terminal->name).second) grew = true;
    }
  }
  TerminalImpact impact;
  for (const std::string& each : names) {
    // The creation time is part of the entry, so a terminal replaced under the same name makes the
    // impact differ. A name that is not registered adds no entry.
    if (const runtime::TerminalPtr terminal = runtime::get_terminal(each))
      impact.terminals.emplace_back(each, terminal->created_at, terminal->stationed_agent_id);
  }
  for (const AgentPtr& agent : runtime::get_all_agents()) {
    const std::string deployment = runtime::agent_deployment_terminal(agent);
    if (names.contains(agent->home_terminal) || names.contains(deployment))
      impact.agents.emplace_back(agent->id, agent->home_terminal, deployment);
  }
  // Sorting makes two impacts comparable whatever order the registry lists its entries in.
  std::ranges::sort(impact.terminals);
  std::ranges::sort(impact.agents);
  return impact;
}

// Closes a terminal only if it is still the one the caller looked at. expected_created_at is
// compared exactly and must be passed on unchanged; with an expected impact, the affected
// terminals and agents must match as well.
StationResult StationService::close_terminal(const std::string& name, const std::string& owner_id,
                                             double expected_created_at,
                                             const std::optional<TerminalImpact>& expected_impact) {
  if (name == runtime::root_terminal) return failure("The primary terminal belongs to the CLI; use /exit.");
  // An adopted terminal is released through the link instead of being unregistered here. This
  // comes before the registry lock is taken, so the release does not run under it.
  if (const auto link = linked_work()) {
    if (const auto owner = link->adopted_owner(name)) {
      const runtime::TerminalPtr terminal = runtime::get_terminal(name);
      if (*owner != owner_id || !terminal || runtime::guarded(terminal->created_at) != expected_created_at)
        return failure("Terminal owner or identity changed; inspect it again.");
      ReleaseEnd end = ReleaseEnd::delivered;
      try {
        end = link->release(name);
      } catch (const Error& error) {
        return failure(error.what());
      }
      return {.ok = true, .message = released_text(name, "independent", end)};
    }
  }
  // Held from the checks through unregister_terminal(), so what was compared is what gets closed.
  const auto lock = runtime::lock_registry();
  const runtime::TerminalPtr terminal = runtime::get_terminal(name);
  const AgentPtr manager = runtime::get_agent(owner_id);
  if (!terminal || !manager) return failure("Terminal or manager has ended.");
  if (terminal->created_at != expected_created_at) return failure("Terminal was replaced; inspect it before closing.");
  if (expected_impact && terminal_impact(name) != *expected_impact)
    return failure("Affected resources changed; inspect them before closing.");
  // Only terminals directly under the manager's scope terminal qualify. One nested deeper is
  // refused by its own name, though it appears in the impact of the terminal above it.
  if (terminal->parent_terminal != scope_terminal_of(manager))
    return failure("Terminal is outside this manager's direct scope.");
  if (!runtime::unregister_terminal(name)) return failure("Terminal has already ended.");
  return {.ok = true, .message = fmt::format("Closed {} and its owned resources.", name)};
}

std::string released_text(const std::string& name, std::string_view kind, ReleaseEnd end) {
  switch (end) {
    case ReleaseEnd::delivered:
      return fmt::format("Released {}; its {} CLI remains running.", name, kind);
    case ReleaseEnd::ended:
      return fmt::format("Released {}; its {} CLI has ended.", name, kind);
    case ReleaseEnd::unreachable:
      // Leaves the switch for the text below, which also serves a value that has no case of its
      // own.
      break;
  }
  return fmt::format("Released {} here; its {} CLI could not be reached, and lets go of it once its lease expires.",
                     name, kind);
}

StationService& station_service() {
  // One instance serves the whole process, so its request history and pending admissions are
  // shared by all callers. Its initialisation is thread-safe by the language's rules for local
  // statics.
  static StationService service;
  return service;
}

}  // namespace qorvane::fleet
