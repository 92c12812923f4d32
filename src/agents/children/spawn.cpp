#include "agents/children/spawn.hpp"

#include "agents/children/child_run.hpp"
#include "agents/children/report.hpp"
#include "agents/lifecycle.hpp"
#include "agents/roles.hpp"
#include "engine/seams.hpp"
#include "engine/tool_scope.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "runtime/inbox.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/session_id.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"
#include "tools/files/write_scope.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentInfo;
using runtime::AgentPtr;
using runtime::AgentState;

std::string free_name(const ChildSpec& spec, int depth) {
  std::string wanted = spec.name;
  if (wanted.empty() && get_role(spec.role))
    wanted = fmt::format("{}-{}-{}", spec.role, depth, runtime::next_agent_number());
  // An employee may have been given the name that the registry would make up.
  if (wanted.empty()) wanted = fmt::format("AI-{}", runtime::next_agent_number());
  std::string name = wanted;
  for (int number = 2; runtime::get_agent(name); ++number) name = fmt::format("{}-{}", wanted, number);
  return name;
}

/// The tools that an agent's own lists (an employee's, a hosted application's agent's) leave it, as a scope; empty
/// where they limit nothing.
Strings profile_scope(const runtime::AgentToolPolicy& policy) {
  if (!policy.allowed_tools && policy.denied_tools.empty()) return {};
  Strings names;
  for (const std::string& name : runtime::get_registry().names()) {
    if ((!policy.allowed_tools || engine::tool_listed(name, *policy.allowed_tools)) &&
        !engine::tool_listed(name, policy.denied_tools))
      names.push_back(name);
  }
  // An empty list would mean no limit.
  return names.empty() ? Strings{"__no_inherited_tools__"} : names;
}

/// Keeps of `scope` what `limit` admits; whether `limit` limits anything.
bool narrow_to(Strings& scope, const Strings& limit) {
  if (limit.empty()) return false;
  if (scope.empty()) {
    scope = limit;
    return true;
  }
  std::erase_if(scope, [&](const std::string& tool) { return !engine::tool_in_scope(tool, limit); });
  if (scope.empty()) scope = {"__no_inherited_tools__"};
  return true;
}

/// A child never has more tools than its parent: neither than the scope the parent works under nor than the
/// parent's own lists, which the child does not share as an agent of its own. The refusals name what set the limit.
void narrow_tool_scope(AgentState& child, const AgentInfo& parent) {
  Strings scope = child.get("_tool_allowlist").strings();
  const bool scoped_already = !scope.empty();
  std::string source;
  if (narrow_to(scope, parent.state->get("_tool_allowlist").strings()))
    source = parent.state->text("_tool_scope_source");
  if (narrow_to(scope, profile_scope(parent.profile.tool_policy)))
    source = fmt::format("the tools of your parent agent '{}'", parent.id);
  if (scope.empty()) return;
  child.set("_tool_allowlist", scope);
  if (!scoped_already && !source.empty()) child.set("_tool_scope_source", source);
}

/// Null when the parent is stopped. The test and the registration are one step, so that an abort misses no child.
AgentPtr register_child(const AgentPtr& parent, const ChildSpec& spec) {
  const auto lock = runtime::lock_registry();
  if (runtime::is_stopped(parent)) return nullptr;
  const AgentPtr child = runtime::register_agent({.name = free_name(spec, parent->depth + 1),
                                                  .depth = parent->depth + 1,
                                                  .parent_id = parent->id,
                                                  .role = runtime::AgentRole::subagent,
                                                  .replace_existing = false});
  AgentState& state = *child->state;
  state.merge(spec.state_overrides);
  state.set("_session_id", runtime::ensure_session_id(*parent->state));
  narrow_tool_scope(state, *parent);
  tools::inherit_write_boundaries(state, *parent->state);
  if (!state.flag("_task_cwd")) state.set("_task_cwd", runtime::task_directory(*parent->state));
  child->home_terminal = child->parent_terminal =
      or_default(runtime::agent_scope_terminal(parent), runtime::root_terminal);
  child->group_id = spec.group_id;
  child->concurrency_limit = std::max(0, spec.concurrency_limit);
  child->chat_history->append_user(spec.task);
  return child;
}

/// Throws when the child must not run: it never falls back to the shared directory.
std::optional<WorktreeInfo> isolate(AgentState& state, const AgentState& parent, const std::string& label) {
  if (state.flag("cwd")) return std::nullopt;
  const Path base = parent.text("cwd", runtime::task_directory(parent));
  if (!is_git_repo(base)) {
    if (state.flag("_require_worktree"))
      throw WorktreeError("Automatic writing task requires an isolated Git worktree.");
    return std::nullopt;
  }
  WorktreeInfo worktree = create_isolated_worktree(base, label);
  state.merge(Json::object({{"cwd", worktree.path.native()},
                            {"_worktree_branch", worktree.branch},
                            {"_worktree_path", worktree.path.native()}}));
  return worktree;
}

/// Puts role and contract on the child, and returns the text that its loop is given.
std::string brief(AgentInfo& child, const ChildSpec& spec) {
  AgentState& state = *runtime::guarded(child.state);
  const SpecialistRole* role = get_role(spec.role);
  const std::string note = foundation::child_turn_limit_note();
  if (!note.empty()) state.set("_turn_limit_note", note);
  if (!spec.role.empty()) state.set("_role_name", spec.role);
  // Read before the child has a contract of its own, which names its scope itself.
  Strings inherited;
  for (const Strings& scope : tools::write_boundaries(state)) inherited.push_back("Stay inside: " + join(scope, ", "));
  if (spec.contract) {
    state.set("_contract", spec.contract->to_json());
    runtime::set_guarded(child.contract, spec.contract->to_json());
  }
  return join_present({spec.spawn_context, role ? fmt::format("[Role: {} — {}]", role->name, role->description) : "",
                       note, spec.task, join(inherited, "\n"), spec.contract ? render(*spec.contract) : ""},
                      "\n\n");
}

}  // namespace

std::string spawn_subagent(const Spawner& spawner, ChildSpec spec) {
  foundation::maybe_warn_bounded_mode();
  const AgentPtr parent = runtime::get_agent(spawner.parent_id);
  if (runtime::is_stopped(parent)) return {};
  if (!runtime::can_spawn(parent->id)) {
    if (spec.report_to_parent) runtime::send_to_agent(parent->id, depth_refusal_report(spec.role));
    return {};
  }
  const SpecialistRole* role = get_role(spec.role);
  if (role) spec.contract = merge(role->default_contract, spec.contract);
  const AgentPtr child = register_child(parent, spec);
  if (!child) return {};
  publish_event(child, {.event_type = "agent_spawned", .summary = spec.task, .detail = spec.task, .status = "queued"});
  engine::emit_event("agent.spawn", Json::object({{"agent_id", child->id}, {"parent_agent_id", parent->id}}));

  ChildRun run{.child = child, .spawner = spawner, .spec = spec};
  try {
    const std::string label = !spec.name.empty() || role ? child->id : or_default(spec.role, "agent");
    run.worktree = isolate(*runtime::guarded(child->state), *runtime::guarded(parent->state), label);
  } catch (const std::exception& failure) {
    const std::string error = fmt::format("Worktree isolation failed: {}", failure.what());
    mark_finished(child, {}, error);
    run.report(isolation_failure_report(*child, spec.role, error));
    return child->id;
  }
  run.input = brief(*child, spec);
  start_child(std::move(run));
  return child->id;
}

Batch spawn_subagents_parallel(const Spawner& spawner, std::vector<ChildSpec> specs) {
  const BranchPtr branch = open_branch(spawner.parent_id, BranchKind::parallel);
  Strings ids;
  for (ChildSpec& spec : specs) {
    spec.group_id = branch->id;
    const std::string id = spawn_subagent(spawner, spec);
    if (id.empty()) continue;
    ids.push_back(id);
    // A branch that has closed meanwhile would leave the child unsupervised.
    if (!branch->add_member(id, spec.task)) runtime::abort_agent(id);
  }
  if (ids.empty()) branch->close("no member could be spawned");
  branch->seal();
  return {branch, ids};
}

}  // namespace qorvane::agents
