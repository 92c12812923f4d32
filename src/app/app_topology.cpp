/*
 * Turns an application manifest into live terminals and agents, as one change that either
 * completes or is undone. `configure_runtime` snapshots the primary agent, configures it, starts
 * the terminals and then registers the agents, since an agent may be placed in a terminal by name.
 * Each finished step is noted in a `TopologyRollback`, which undoes the steps in reverse on
 * failure and is otherwise returned still armed, so the caller can undo them later. Tool lists
 * follow one rule throughout: no list means no restriction, while an empty list is a list that
 * names nothing.
 */
#include "app/app_topology.hpp"

#include "agents/roles.hpp"
#include "base/env.hpp"
#include "base/shell_words.hpp"
#include "engine/tool_scope.hpp"
#include "fleet/station.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "terminal/sub_terminal.hpp"

namespace qorvane::app {
namespace {

/// Keeps of `allowed` (all where none) what this instance's start-up lists leave: a launch by an agent sets them
/// to that agent's tools, and the agents shown and configured here say no more than they may use.
std::optional<Strings> within_instance_limit(const std::optional<Strings>& allowed) {
  const std::optional<Strings> limit = engine::written_tool_limit(*runtime::AgentState::fresh(), "");
  if (!limit) return allowed;
  // The result is built from the limit's names, so it cannot go beyond them: with a limit of `a`
  // and `b`, no list gives both, and a list of `b` and `c` gives `b`.
  Strings kept;
  for (const std::string& name : *limit) {
    if (!allowed || engine::tool_listed(name, *allowed)) kept.push_back(name);
  }
  return kept;
}

/// The tools an agent configured from `profile` may use: none means no restriction.
std::optional<Strings> allowed_tools(const Json& profile, const agents::SpecialistRole* role,
                                     const std::optional<Strings>& fallback, bool session) {
  std::optional<Strings> allowed;
  // The first source that speaks wins: a `tools` key, even an empty one, then a role's non-empty
  // list, then the fallback.
  if (profile.has("tools")) {
    allowed = profile["tools"].strings();
  } else if (role && !role->allowed_tools.empty()) {
    allowed = role->allowed_tools;
  } else {
    allowed = fallback;
  }
  if (allowed && *allowed == Strings{"*"}) allowed.reset();
  if (allowed && session) {
    // A session's agent keeps the two tools that every agent needs to end its work.
    for (const char* base : {"task.complete", "time.now"}) {
      if (std::ranges::find(*allowed, base) == allowed->end()) allowed->emplace_back(base);
    }
    std::ranges::sort(*allowed);
  }
  // Applied last, so the limit also governs the two tools just added: one that it does not name is
  // dropped again.
  return within_instance_limit(allowed);
}

/// Gives the agent the profile's role, tools, titles, prompt and model. A key counts when it is present,
/// even with an empty value.
void configure_agent(const runtime::AgentPtr& agent, const Json& profile, const std::optional<Strings>& fallback,
                     bool session) {
  const agents::SpecialistRole* role = agents::get_role(profile["profile"].str());
  runtime::EmployeeProfile configured;
  configured.title = profile.has("title") ? profile["title"].str() : role ? role->name : "General Agent";
  configured.description = profile.has("description") ? profile["description"].str() : role ? role->description : "";
  configured.specialist_role = profile["profile"].str();
  configured.prompt = profile["prompt"].str();
  configured.capability_tags = profile.has("capability_tags") ? profile["capability_tags"].strings()
                               : role                         ? Strings{role->name}
                                                              : Strings{};
  configured.tool_policy = {.allowed_tools = allowed_tools(profile, role, fallback, session),
                            .denied_tools = profile["denied_tools"].strings()};
  // Everything else is worked out before the lock is taken. A profile that names no model or
  // provider clears the agent's former one, which is why the rollback keeps the primary's.
  const auto lock = runtime::lock_registry();
  agent->profile = std::move(configured);
  agent->base_model = profile["model"].str();
  agent->base_provider = profile["provider"].str();
}

std::string command_of(const Json& spec) {
  const std::string command = spec["command"].str();
  return command.empty() ? or_default(env::get("SHELL"), "/bin/bash") : command;
}

std::optional<Strings> allowed_of(const runtime::AgentPtr& agent) {
  return runtime::guarded(agent->profile.tool_policy).allowed_tools;
}

}  // namespace

void TopologyRollback::operator()() {
  if (!armed_) return;
  // Disarmed first, so a second call does nothing.
  armed_ = false;
  // Children were registered after their parents, so the reverse order removes them first, and
  // agents leave before the terminals they are placed in. Each removal is tried on its own, so one
  // failure does not keep the rest.
  for (auto agent = agents_.rbegin(); agent != agents_.rend(); ++agent) {
    best_effort("unregister an agent of the application", [&] { runtime::unregister_agent(*agent); });
  }
  for (auto terminal = terminals_.rbegin(); terminal != terminals_.rend(); ++terminal) {
    best_effort("unregister a terminal of the application", [&] { runtime::unregister_terminal(*terminal); });
  }
  if (const runtime::AgentPtr primary = runtime::get_agent("primary")) {
    const auto lock = runtime::lock_registry();
    primary->profile = profile_;
    primary->base_model = model_;
    primary->base_provider = provider_;
  }
}

TopologyRollback configure_runtime(const bridge::apps::AppManifest& manifest, const TerminalStarter& create_terminal,
                                   bool session) {
  const runtime::AgentPtr primary = runtime::get_agent("primary");
  if (!primary) throw Error("no primary agent in the application");
  TopologyRollback rollback;
  {
    const auto lock = runtime::lock_registry();
    rollback.profile_ = primary->profile;
    rollback.model_ = primary->base_model;
    rollback.provider_ = primary->base_provider;
  }
  // Armed only once the snapshot is whole; sooner, an undo could write empty values over the
  // primary's.
  rollback.armed_ = true;
  try {
    configure_agent(primary, manifest.agent, session ? std::optional(manifest.session_tools) : std::nullopt, session);
    const int depth = runtime::guarded(primary->depth);
    for (const Json& spec : manifest.terminals.items()) {
      const std::string name = spec["name"].str();
      if (runtime::get_terminal(name)) throw Error(fmt::format("terminal '{}' already exists", name));
      const runtime::SessionPtr started = create_terminal(spec);
      if (!runtime::is_live(started)) {
        if (started) best_effort("close a terminal that did not start", [&] { started->close(); });
        throw Error(fmt::format("terminal '{}' did not start", name));
      }
      // The rollback does not know this session until its name is noted below, so a failed
      // registration must close it here.
      try {
        runtime::register_terminal({.session = started,
                                    .command = command_of(spec),
                                    .depth = depth + 1,
                                    .name = name,
                                    .parent_terminal = runtime::root_terminal});
      } catch (...) {
        best_effort("close a terminal that could not be registered", [&] { started->close(); });
        throw;
      }
      rollback.terminals_.push_back(name);
    }
    for (const Json& entry : manifest.agents.items()) {
      const std::string name = entry["name"].str();
      // A parent must be registered by now, so the manifest has to list it before its children.
      // With the primary at depth 0, its child gets 1 and that child's child 2.
      const runtime::AgentPtr parent = runtime::get_agent(entry["parent"].str_or("primary"));
      if (!parent) throw Error(fmt::format("agent '{}' has no parent", name));
      const runtime::AgentPtr agent = runtime::register_agent({.name = name,
                                                               .depth = runtime::guarded(parent->depth) + 1,
                                                               .parent_id = parent->id,
                                                               .role = runtime::AgentRole::pool,
                                                               .replace_existing = false});
      // Noted before it is configured and placed, so a failure in either still removes it.
      rollback.agents_.push_back(agent->id);
      configure_agent(agent, entry, allowed_of(parent), session);
      if (const std::string terminal = entry["terminal"].str(); !terminal.empty()) {
        const fleet::StationResult placed = fleet::station_service().deploy(
            agent->id, terminal, parent->id, [](const std::string&) { return runtime::SessionPtr(); });
        if (!placed.ok) throw Error(placed.message);
      }
    }
  } catch (const std::exception& error) {
    rollback();
    throw Error(error.what());
  }
  return rollback;
}

runtime::SessionPtr start_manifest_terminal(const Json& spec) {
  std::string command = command_of(spec);
  if (const std::string cwd = spec["cwd"].str(); !cwd.empty()) {
    // With a `cwd` of `/srv/app` and the command `make`, the shell gets `cd /srv/app && make`, so
    // `make` does not run if the directory cannot be entered.
    command = "cd " + shell_quote(absolute_path(expand_user(cwd)).string()) + " && " + command;
  }
  return terminal::start_sub_terminal(command, false);
}

std::string primary_tools_shown() {
  const runtime::AgentPtr primary = runtime::get_agent("primary");
  const std::optional<Strings> allowed = primary ? allowed_of(primary) : std::nullopt;
  // An empty list shows as empty text, not as `all`.
  return allowed ? join(*allowed, ", ") : "all";
}

}  // namespace qorvane::app
