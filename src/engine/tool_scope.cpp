/*
 * Judges tools by name against everything that restricts an agent: its place in the tree, lab,
 * mode, role, workflow phase and written lists. The authorised set is computed from one snapshot
 * of these, and the visible set is then cut out of it for the model. When a call arrives,
 * check_scope takes a new snapshot and tests the call against both that and the earlier set, so a
 * change within the step can still refuse it. The written lists are also compared between two
 * agents, to keep one from directing another that holds more tools. The start-up lists are shared
 * by the whole process behind a lock.
 */
#include "engine/tool_scope.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/lists.hpp"
#include "base/locked.hpp"
#include "engine/seams.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/durable_rules.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/session_id.hpp"
#include "runtime/stand_in.hpp"
#include "runtime/tool_registry.hpp"
#include "tools/catalog/routing.hpp"
#include "tools/catalog/wire.hpp"
#include "tools/files/write_scope.hpp"
#include "work/modes.hpp"
#include "work/phases.hpp"
#include "work/plan_mode.hpp"
#include "work/retask.hpp"

namespace qorvane::engine {
namespace {

namespace plan_mode = work::plan_mode;

/// Offered whatever the mode, role, phase or lab, as long as the written lists admit it.
constexpr std::string_view always_offered = "think";

struct StartupLists {
  Strings allow;
  Strings deny;
};
// Replaced as a pair and copied out as a pair, so a reader does not see a new allow list beside an
// old deny list.
Locked<StartupLists> startup_lists;

/// They pass the start-up lists and any node scope, so that an agent can always report or ask.
bool is_protocol_tool(std::string_view name) {
  return is_one_of(name, {"task.complete", "agent_return", "agent.ask_parent"});
}

bool listed(std::string_view name, const Strings& patterns) {
  return std::ranges::any_of(
      patterns, [&](const std::string& pattern) { return pattern == name || wildcard_match(pattern, name); });
}

/// The lists are written by a person or the model, who know a tool by the name the model is shown as
/// well as by its own: a deny list that missed either spelling would let the tool through.
bool listed_by_either_name(std::string_view name, const Strings& patterns) {
  // An empty list names nothing. Whether that admits everything, as for an allow list, or denies
  // nothing is up to the caller.
  if (patterns.empty()) return false;
  return listed(name, patterns) ||
         listed(tools::wire_name(name, foundation::config_flag("use_unified_catalog")), patterns);
}

/// What the messages between a parent and its children tell them to call.
ToolSet delegation_tools(const std::string& agent_id) {
  // Held for the whole walk, so that the agent and its children are read as one consistent
  // picture.
  const auto lock = runtime::lock_registry();
  const runtime::AgentPtr agent = runtime::get_agent(agent_id);
  // An id that belongs to no agent, such as the empty one, adds no tools.
  if (!agent) return {};
  ToolSet names;
  if (agent->role == runtime::AgentRole::subagent) names.insert("agent.ask_parent");
  for (const std::string& id : agent->child_ids) {
    const runtime::AgentPtr child = runtime::get_agent(id);
    // A child that is not a subagent counts only while it has an active assignment; a subagent
    // counts as long as it can be found.
    if (child && (child->role == runtime::AgentRole::subagent || child->active_assignment))
      names.insert({"agent.answer", "branch_status"});
  }
  return names;
}

/// What a tool asks of the caller's place among the agents. A run of -e or of an editor is no agent,
/// and joins the tree through a stand-in only once it delegates. An employee hired there would have no
/// terminal to be woken from, and nothing would load it again.
enum class Caller { any, in_tree, registered };

// For example, agent.hire needs a registered agent, agent.tell is content with a place in the
// tree, and fs.read asks for neither.
Caller needed_caller(std::string_view name) {
  if (is_one_of(name, {"agent.ask_parent", "agent.station", "agent.rename", "agent.hire"})) return Caller::registered;
  if (is_one_of(name, {"agent.list", "agent.tell", "agent.answer", "agent.remove", "branch_status"}))
    return Caller::in_tree;
  return Caller::any;
}

enum class Lab { none, prompt, evolution };

// The prompt lab wins if both flags are set.
Lab lab_of(const runtime::AgentState& state) {
  if (state.flag("_prompt_lab_branch")) return Lab::prompt;
  return state.flag("_evolution_lab_branch") ? Lab::evolution : Lab::none;
}

// To be asked only when a lab is active: for Lab::none the first test would admit the evolution
// draft tool. Each lab gets its own draft tool, and the remaining names are common to both.
bool lab_allows(Lab lab, std::string_view name) {
  return name == (lab == Lab::prompt ? "prompt.lab_draft" : "evolve.lab_draft") ||
         is_one_of(name, {"fs.ls", "fs.glob", "fs.grep", "fs.read", "time.now", "skill.list", "task.complete",
                          "skill.reference"});
}

/// What restricts one agent at this moment, read once for all the names that are judged.
struct Restrictions {
  // The members with initialisers in the class are filled at the same time, so mode, planning,
  // phase and start-up lists are all read at construction. An object kept for later would judge by
  // old values; build a new one for each decision.
  Restrictions(const runtime::AgentState& state, const std::string& agent_id)
      : lab(lab_of(state)),
        role(state.text("_role_name")),
        node_scope(state.get("_tool_allowlist").strings()),
        scope_source(state.text("_tool_scope_source")),
        in_tree(!runtime::tree_agent_id(agent_id, state).empty()) {
    // An id that is not registered leaves the employee policy at its default and `registered`
    // false, which shuts out the tools that need a registered caller.
    if (const auto agent = runtime::get_agent(agent_id)) {
      employee = runtime::guarded(agent->profile.tool_policy);
      registered = true;
    }
  }

  /// Whether the caller can use the tool at all, whatever else allows it.
  bool caller_fits(std::string_view name) const {
    switch (needed_caller(name)) {
      case Caller::registered:
        return registered;
      case Caller::in_tree:
        return in_tree;
      case Caller::any:
        return true;
    }
    // None of the enumerators gets this far, but a function with a return value must not run off
    // its end.
    return true;
  }
  /// Fails with why the caller cannot use the tool.
  Outcome check_caller(std::string_view name) const {
    if (caller_fits(name)) return Outcome::success();
    return Outcome::failure(
        needed_caller(name) == Caller::registered
            ? "needs a calling agent, and this run is none (as with -e or an editor)."
            : "needs a calling agent, and this run becomes one only once it delegates work with spawn.");
  }

  // While planning, the active mode is not asked at all. Outside it, the two plan tools are
  // withheld even where the mode would admit them.
  bool mode_allows(std::string_view name) const {
    if (planning) return plan_mode::is_tool_allowed(name);
    return mode.allows(name) && !is_one_of(name, {"plan.update", "plan.submit"});
  }
  // The role rule is supplied from outside through a hook. With no role, or no hook installed,
  // every name passes.
  bool role_allows(const std::string& name) const {
    return role.empty() || !seams().role_allows_tool || seams().role_allows_tool(name, role);
  }
  bool phase_allows(std::string_view name) const {
    return !in_workflow || work::phases::is_tool_allowed_in_workflow(name);
  }
  // Deny beats allow: with "fs.read" and "fs.delete" allowed and "fs.delete" denied, fs.read
  // passes and fs.delete does not. The protocol tools pass even when they are denied by name.
  bool startup_allows(std::string_view name) const {
    return is_protocol_tool(name) || (!listed_by_either_name(name, startup.deny) &&
                                      (startup.allow.empty() || listed_by_either_name(name, startup.allow)));
  }
  // All of the lists have to agree, so adding one can only narrow the result. The employee's allow
  // list is optional: when absent it limits nothing, but when present and empty it admits nothing,
  // whereas an empty node scope or start-up allow list admits all. Protocol tools have no
  // exemption from the employee's lists.
  bool written_lists_allow(std::string_view name) const {
    return (!employee.allowed_tools || listed_by_either_name(name, *employee.allowed_tools)) &&
           !listed_by_either_name(name, employee.denied_tools) && tool_in_scope(name, node_scope) &&
           startup_allows(name);
  }
  // The order matters. The caller's place comes first because no list can make up for it. The tool
  // that is offered everywhere is settled before the lab, whose list does not contain it. A lab
  // then decides by its fixed list alone, and outside a lab every rule has to agree.
  bool allows(const std::string& name) const {
    if (!caller_fits(name)) return false;
    if (name == always_offered) return written_lists_allow(name);
    if (lab != Lab::none) return lab_allows(lab, name);
    return mode_allows(name) && role_allows(name) && phase_allows(name) && written_lists_allow(name);
  }

  Lab lab;
  std::string role;
  // Names and wildcards; an empty scope is no limit.
  Strings node_scope;
  /// What set `node_scope` when it is not a workflow node: the words that the refusal gives the model.
  std::string scope_source;
  // The lists of the agent's own profile. They apply in addition to the node scope and the
  // start-up lists.
  runtime::AgentToolPolicy employee;
  bool in_tree = false;
  bool registered = false;
  // This and the members below are read anew for each object, not once for the process.
  StartupLists startup = startup_lists.get();
  bool planning = plan_mode::is_plan_mode();
  work::modes::Mode mode = work::modes::get_active_mode();
  bool in_workflow = work::phases::current_phase() != nullptr;
};

// The texts start with a space because they are appended to a finished sentence. A mode that may
// write gets no hint.
std::string_view mode_hint(const work::modes::Mode& mode) {
  if (mode.name == "study") {
    return " STUDY mode is read-only on purpose: the user makes every change. Do not retry through another tool — "
           "teach the step instead and wait for them to do it.";
  }
  return mode.is_read_only()
             ? " This mode is read-only. Do not retry through another tool; report what you found instead."
             : "";
}

/// For a tool that was authorised when the step began, fails with the rest of a sentence about it.
Outcome check_still_permitted(const std::string& name, const Restrictions& now) {
  // A lab has its own list, so the mode and phase rules are skipped there. Elsewhere the first
  // rule that fails supplies the message, so the order of the tests decides which reason the model
  // reads when several apply.
  const bool in_lab = now.lab != Lab::none;
  if (!in_lab && now.planning && !plan_mode::is_tool_allowed(name)) {
    return Outcome::failure(
        "is not allowed in Plan Mode. Use read-only exploration or plan.update, then obtain user approval before "
        "implementation.");
  }
  // Skipped while planning, since mode_allows does not consult the mode then either.
  if (!in_lab && !now.planning && !now.mode.allows(name)) {
    return Outcome::failure(fmt::format("is not allowed in {} mode.{}", to_upper(now.mode.name), mode_hint(now.mode)));
  }
  if (!now.role_allows(name)) return Outcome::failure(fmt::format("not allowed for role '{}'", now.role));
  if (!in_lab && !now.phase_allows(name)) return Outcome::failure("not allowed in current workflow phase");
  if (!now.startup_allows(name)) return Outcome::failure("is disabled for this run (--tools / --disallow-tools)");
  // The node scope comes last; what follows only picks the wording of the refusal.
  if (tool_in_scope(name, now.node_scope)) return Outcome::success();
  if (!now.scope_source.empty()) {
    Strings callable;
    for (const std::string& entry : now.node_scope) {
      // Entries may be written by a tool's own name, while the model has to read the names it can
      // call.
      callable.push_back(tools::wire_name(entry, foundation::config_flag("use_unified_catalog")));
    }
    return Outcome::failure(fmt::format(
        "is outside {} ({}), which cannot be widened from here. Do the task with the tools listed, or report why it "
        "cannot be done.",
        now.scope_source, join(callable, ", ")));
  }
  return Outcome::failure(fmt::format(
      "is outside this workflow node's tool scope ({}). The scope is declared in the .zrn node policy and cannot be "
      "widened from here. Do the task with the tools listed, or report why it cannot be done.",
      join(now.node_scope, ", ")));
}

/// The rule that kept a registered tool out of the step, where one says so; the plain answer otherwise.
std::string why_not_authorised(const std::string& name, const Restrictions& now, const std::string& agent_id) {
  // A name that is not registered skips the rules, which could otherwise blame a mode or a list
  // for a tool that does not exist.
  const bool exists = runtime::get_registry().get(name) != nullptr;
  if (exists) {
    // Success here means that none of these rules is the cause. A tool left out by the employee's
    // deny list, for example, falls through to the plain answer below.
    if (Outcome still = check_still_permitted(name, now); !still) return std::move(still.message);
    if (!now.planning && is_one_of(name, {"plan.update", "plan.submit"})) return "is available only in PLAN mode.";
  }
  // The foreground turn runs without an id of its own: it is the current agent's.
  const std::string who = or_default(agent_id, or_default(runtime::get_current_agent_id(), "current"));
  return fmt::format("is not available to agent '{}'{}", who, exists ? "." : ": no tool of that name exists.");
}

/// Fails with the rest of a sentence that names the tool.
Outcome check_call(const PreparedCall& call, const runtime::AgentState& state, const std::string& agent_id,
                   const ToolSet& authorised) {
  const std::string& name = call.name;
  // Settled by the authorised set alone, before the lab and caller checks, to match the special
  // case in Restrictions::allows.
  if (name == always_offered) {
    if (authorised.contains(name)) return Outcome::success();
    return Outcome::failure("is disabled for this agent.");
  }
  // Tested ahead of the authorised set, so that the model is told about the lab instead of getting
  // the general answer.
  if (const Lab lab = lab_of(state); lab != Lab::none && !lab_allows(lab, name)) {
    return Outcome::failure(lab == Lab::prompt ? "is disabled in the Prompt Lab no-side-effects test sandbox."
                                               : "is disabled while an Evolution Lab worker is designing a candidate.");
  }
  // The paths a shell command will write cannot be read off its arguments, so once any boundary is
  // declared, shell tools are refused even if they are authorised.
  if (call.is_shell_flavored && !tools::write_boundaries(state).empty()) {
    return Outcome::failure(
        "cannot be used while this agent has a scope.paths write boundary. Use structured fs tools, whose targets "
        "are checked against the declared paths.");
  }
  // Read now, whereas `authorised` may date from before an earlier call that switched the mode or
  // the phase.
  const Restrictions now(state, agent_id);
  // Comes before the authorised set because such a tool is missing from that set for this very
  // reason, and the answer here is the more precise one.
  if (Outcome caller = now.check_caller(name); !caller) return caller;
  // A tool absent from the set stays refused even if the rules have since become looser; the
  // current rules can only take more away.
  if (!authorised.contains(name)) return Outcome::failure(why_not_authorised(name, now, agent_id));
  return check_still_permitted(name, now);
}

bool has_open_retask(const runtime::AgentState& state) {
  // Stays false unless the lookup completes, so a failure counts as no open list.
  bool found = false;
  best_effort("look for an active task list",
              [&] { found = work::retask::find_active(runtime::task_directory(state)).has_value(); });
  return found;
}

}  // namespace

bool tool_in_scope(std::string_view name, const Strings& scope) {
  return scope.empty() || is_protocol_tool(name) || listed_by_either_name(name, scope);
}

bool tool_listed(std::string_view name, const Strings& patterns) { return listed_by_either_name(name, patterns); }

Strings entries_naming_no_tool(const Strings& entries) {
  if (entries.empty()) return {};
  const auto names = runtime::get_registry().names();
  Strings unmatched;
  for (const std::string& entry : entries) {
    // Each entry is tried as a list of its own, with the matcher that the gates use, so an entry
    // reported here is one that would have no effect on any registered tool.
    const Strings one{entry};
    if (std::ranges::none_of(names, [&](const std::string& name) { return listed_by_either_name(name, one); }))
      unmatched.push_back(entry);
  }
  return unmatched;
}

void set_startup_tool_scope(Strings allow, Strings deny) { startup_lists.set({std::move(allow), std::move(deny)}); }

std::vector<std::pair<std::string, std::string>> unmatched_startup_entries() {
  const StartupLists lists = startup_lists.get();
  std::vector<std::pair<std::string, std::string>> unmatched;
  const auto check = [&](const Strings& entries, std::string_view option) {
    for (std::string& entry : entries_naming_no_tool(entries)) unmatched.emplace_back(option, std::move(entry));
  };
  check(lists.allow, "--tools");
  check(lists.deny, "--disallow-tools");
  return unmatched;
}

// No value means that nothing was left out, while an empty list means that everything was. With
// three registered tools and one of them denied, the result is the other two. Mode, role, phase
// and the caller's place are not consulted, as the result is meant to outlast them.
std::optional<Strings> written_tool_limit(const runtime::AgentState& state, const std::string& agent_id) {
  const Restrictions restrictions(state, agent_id);
  Strings kept;
  bool limited = false;
  for (const std::string& name : runtime::get_registry().names()) {
    if (restrictions.written_lists_allow(name))
      kept.push_back(name);
    else
      limited = true;
  }
  if (!limited) return std::nullopt;
  return kept;
}

std::string tools_beyond(const runtime::AgentState& caller_state, const std::string& caller_id,
                         const std::string& target_id) {
  constexpr size_t most_named = 12;
  // An agent holds nothing beyond itself.
  if (target_id == caller_id) return {};
  const std::optional<Strings> limit = written_tool_limit(caller_state, caller_id);
  // A caller without limits cannot be exceeded, so the target need not be looked at.
  if (!limit) return {};
  const runtime::AgentPtr target = runtime::get_agent(target_id);
  if (!target) return {};  // the caller's own refusal names a missing agent
  const std::optional<Strings> theirs = written_tool_limit(*runtime::guarded(target->state), target_id);
  const bool unified = foundation::config_flag("use_unified_catalog");
  Strings beyond;
  const runtime::ToolNames registered = runtime::get_registry().names();
  // A target without limits is taken to hold every registered tool, so any tool missing from the
  // caller's list will count against it.
  for (const std::string& name : theirs ? *theirs : Strings(registered.begin(), registered.end())) {
    // Compared by the tools' own names, since both sides come from the registry, and translated
    // for the message alone.
    if (!has_item(*limit, name)) beyond.push_back(tools::wire_name(name, unified));
  }
  // Counted before the list is cut: 15 tools give twelve names and then ", and 3 more".
  const size_t total = beyond.size();
  keep_first(beyond, most_named);
  return join(beyond, ", ") + (total > most_named ? fmt::format(", and {} more", total - most_named) : "");
}

Outcome check_may_direct(const runtime::AgentState& caller_state, const std::string& caller_id,
                         const std::string& target_id) {
  const std::string beyond = tools_beyond(caller_state, caller_id, target_id);
  if (beyond.empty()) return Outcome::success();
  return Outcome::failure(fmt::format(
      "it may use tools that your own lists leave out ({}), and an agent you message or wake holds no tool beyond "
      "yours",
      beyond));
}

ToolSet allowed_tool_names_for_state(const runtime::AgentState& state, const std::string& agent_id) {
  const Restrictions restrictions(state, agent_id);
  ToolSet allowed;
  for (const std::string& name : runtime::get_registry().names()) {
    // The end position is only a hint for speed; the set comes out the same in whatever order the
    // names arrive.
    if (restrictions.allows(name)) allowed.insert(allowed.end(), name);
  }
  return allowed;
}

ToolSet visible_tool_names_for_task(std::string_view query, runtime::AgentState& state, const ToolSet& authorised) {
  // With the router switched off, in plan mode or in a lab, the model is shown the whole
  // authorised set.
  if (!foundation::config_flag("dynamic_context") || plan_mode::is_plan_mode() || lab_of(state) != Lab::none) {
    return authorised;
  }
  // The router's choice is only a start. The additions below are made without regard to
  // permission, because the filter at the end applies to them as well.
  ToolSet chosen = state.update([&](Json& record) { return tools::stable_visible_names(query, record); });
  if (has_open_retask(state)) chosen.insert({"retask.read", "retask.create", "retask.update"});
  // A completion hook cannot be passed without this tool, whatever the task is about.
  if (!runtime::durable_rules::completion_hooks(state.text("cwd")).empty()) chosen.insert("rule.mark_satisfied");
  if (state.flag("_direct_commands")) chosen.insert({"terminal.read", "terminal.scroll"});
  chosen.merge(delegation_tools(runtime::tree_agent_id(state.text("_agent_id"), state)));
  // Has to stay after the last addition: it is what keeps the visible set inside the authorised
  // one.
  std::erase_if(chosen, [&](const std::string& name) { return !authorised.contains(name); });
  return chosen;
}

// Puts the subject in front of the partial sentence from check_call, using the name the model
// knows. A switched-off think tool, for instance, reads "BLOCKED: tool", its quoted name, then "is
// disabled for this agent."
Outcome check_scope(const PreparedCall& call, const runtime::AgentState& state, const std::string& agent_id,
                    const ToolSet& authorised) {
  Outcome permitted = check_call(call, state, agent_id, authorised);
  if (permitted) return permitted;
  return Outcome::failure(fmt::format("BLOCKED: tool '{}' {}",
                                      tools::wire_name(call.name, foundation::config_flag("use_unified_catalog")),
                                      permitted.message));
}

}  // namespace qorvane::engine
