/*
 * Turns a hire request into a registered, saved employee, or throws a refusal. The name, tool
 * list, terminal and model are checked before the employee is registered, so a refusal there has
 * nothing to undo. Registration then fills the shared record under the registry lock. Deployment
 * needs a registered id, so it comes after that, and its failure unregisters the employee again.
 * Saving comes last, once the deployment is settled.
 */
#include "agents/employees/hiring.hpp"

#include "agents/employees/store.hpp"
#include "agents/roles.hpp"
#include "base/data.hpp"
#include "base/lists.hpp"
#include "engine/tool_scope.hpp"
#include "gateway/models.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::agents {
namespace {

// A null result means that no profile was given, since a name that matches no role throws. The
// pointer leads into the list that roles.cpp keeps for the whole process, so it outlives the
// request.
const SpecialistRole* role_of(const std::string& profile) {
  const SpecialistRole* role = get_role(profile);
  if (role || profile.empty()) return role;
  Strings names;
  for (const SpecialistRole& each : list_roles()) names.push_back(each.name);
  throw ValueError(fmt::format("unknown employee profile '{}'. Valid profiles: {}", profile, join(names, ", ")));
}

// Picks the list before the caller's limit applies: the requested entries as written, else the
// role's own list, else each tool registered at this moment. An explicit list counts even when it
// is empty; only an absent one falls back.
Strings allowed_tools(const std::optional<Strings>& requested, const SpecialistRole* role) {
  constexpr size_t most_listed = 20;
  const runtime::ToolNames registered = runtime::get_registry().names();
  Strings all(registered.begin(), registered.end());
  if (!requested) return role && !role->allowed_tools.empty() ? role->allowed_tools : all;

  const Strings unmatched = engine::entries_naming_no_tool(*requested);
  const std::set<std::string> unknown(unmatched.begin(), unmatched.end());
  if (unknown.empty()) return *requested;
  // The surplus is counted before `all` is cut: with 27 registered tools the message lists 20 and
  // adds "(and 7 more)".
  const std::string more = all.size() > most_listed ? fmt::format(" (and {} more)", all.size() - most_listed) : "";
  keep_first(all, most_listed);
  throw ValueError(fmt::format("unknown tools: {}. Valid tools: {}{}", join(unknown, ", "), join(all, ", "), more));
}

/// Keeps of the tools that `wanted` names (all where it is none) those that `limit` holds, by their own names.
Strings within_limit(const std::optional<Strings>& wanted, const Strings& limit) {
  // Walking `limit` and not `wanted` keeps each name outside the limit out of the result, however
  // much an entry of `wanted` covers.
  Strings kept;
  for (const std::string& name : limit) {
    if (!wanted || engine::tool_listed(name, *wanted)) kept.push_back(name);
  }
  return kept;
}

/// Refuses a list of the hirer's that names a tool beyond its own, so that it reads why.
void check_within_limit(const Strings& requested, const Strings& limit) {
  Strings beyond;
  for (const std::string& entry : requested) {
    // Each entry is tested alone and passes once it covers a single tool of the limit. What else
    // it covers is cut away afterwards by `within_limit`.
    if (std::ranges::none_of(limit, [&](const std::string& name) { return engine::tool_listed(name, {entry}); }))
      beyond.push_back(entry);
  }
  if (beyond.empty()) return;
  throw ValueError(fmt::format("an employee gets no tool that your own list leaves out: {}. Your tools: {}",
                               join(beyond, ", "), join(limit, ", ")));
}

// Splits at the dashes and capitalizes each word: "code-reader" becomes "Code Reader".
std::string title_of(const SpecialistRole& role) {
  Strings words = split(role.name, "-");
  for (std::string& word : words) word = to_upper(word.substr(0, 1)) + word.substr(1);
  return join(words, " ");
}

runtime::EmployeeProfile profile_for(const HireRequest& request) {
  const SpecialistRole* role = role_of(request.profile);
  runtime::EmployeeProfile profile{.specialist_role = request.profile,
                                   .prompt = trim(request.prompt),
                                   .capability_tags = {or_default(request.profile, "general")},
                                   .tool_policy = {.allowed_tools = allowed_tools(request.tools, role)}};
  // This must come before the limit is applied: with no list left, `within_limit` hands over the
  // caller's whole limit, so an inheriting employee of a limited caller still gets a fixed list. A
  // requested list has been validated by now even though it is dropped here.
  if (request.inherit_tools) profile.tool_policy.allowed_tools.reset();
  if (request.caller_limit) {
    if (request.tools) check_within_limit(*request.tools, *request.caller_limit);
    profile.tool_policy.allowed_tools = within_limit(profile.tool_policy.allowed_tools, *request.caller_limit);
  }
  if (role) {
    profile.title = title_of(*role);
    profile.description = role->description;
  }
  return profile;
}

/// Checks the model against the gateway's list, which also tells its provider.
std::string provider_for(const HireRequest& request) {
  // With no model there is nothing to look up, and a checked model comes with its provider, so
  // neither case asks the gateway.
  if (request.model.empty() || request.model_checked) return request.provider;
  std::vector<gateway::ModelRow> rows;
  try {
    rows = gateway::fetch_available_models(request.session, request.cancel).rows;
  } catch (const std::exception& error) {
    throw ValueError(fmt::format("could not fetch the current model list: {}", error.what()));
  }
  const auto row = std::ranges::find(rows, request.model, &gateway::ModelRow::id);
  if (row == rows.end()) {
    throw ValueError(fmt::format("model '{}' is not in the backend's current available model list", request.model));
  }
  // A conflict needs a provider on both sides. If only one side names one, that one is used.
  if (!request.provider.empty() && !row->provider.empty() && request.provider != row->provider) {
    throw ValueError(
        fmt::format("model '{}' belongs to provider '{}', not '{}'", request.model, row->provider, request.provider));
  }
  return or_default(request.provider, row->provider);
}

runtime::AgentPtr register_employee(const HireRequest& request, const runtime::EmployeeProfile& profile,
                                    const std::string& home, const std::string& provider) {
  // Held until the return, so that no other holder of this lock finds the employee registered but
  // without its terminals, model or prompt.
  const auto lock = runtime::lock_registry();
  // A caller at depth 0 hires at depth 1, and a negative depth also gives 1. The name was checked
  // earlier without this lock and may have been taken since, hence no replacement is asked for.
  const auto employee = runtime::register_agent({.name = request.name,
                                                 .depth = std::max(1, request.caller_depth + 1),
                                                 .profile = profile,
                                                 .replace_existing = false});
  // `restore_persisted_employees` picks files by this mark; without it the employee would not be
  // registered again from its file.
  employee->state->set("_persisted_employee", true);
  employee->home_terminal = employee->parent_terminal = home;
  employee->base_model = request.model;
  employee->base_provider = provider;
  // The default prompt mentions the employee's id, so it is filled into the registered record, not
  // into `profile`. A prompt or a role of its own rules it out.
  if (profile.prompt.empty() && profile.specialist_role.empty()) {
    employee->profile.prompt = fill(data_prompt(request.default_prompt), {{"id", employee->id}, {"home", home}});
  }
  return employee;
}

}  // namespace

runtime::AgentPtr hire_employee(const HireRequest& request) {
  if (const Outcome valid = check_agent_id(request.name); !valid) throw ValueError(valid.message);
  if (runtime::get_agent(request.name)) throw ValueError(fmt::format("agent '{}' already exists", request.name));
  const runtime::EmployeeProfile profile = profile_for(request);
  const std::string home =
      or_default(runtime::agent_scope_terminal(runtime::get_agent(request.caller_id)), runtime::root_terminal);
  // `home` stands beside the two keywords so that the caller's terminal is refused under its real
  // name too.
  if (is_one_of(request.terminal, {"here", "current", home})) {
    throw ValueError(
        "a newly hired agent cannot be deployed directly into the caller's current terminal; omit terminal or choose "
        "another live, unoccupied terminal");
  }

  // `provider_for` runs as an argument, before `register_employee` takes the registry lock, so a
  // slow gateway request does not hold up other users of that lock.
  const auto employee = register_employee(request, profile, home, provider_for(request));
  if (!request.terminal.empty() && !runtime::station_agent(employee->id, request.terminal)) {
    runtime::unregister_agent(employee->id, /*delete_persisted=*/true);
    throw DeploymentRefused(
        employee->id, fmt::format("could not deploy agent '{}' to '{}'; it must be live and unoccupied", employee->id,
                                  request.terminal));
  }
  runtime::save_agent_or_warn(employee, "save_agent_state(hire)");
  return employee;
}

}  // namespace qorvane::agents
