#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/tool_call.hpp"
#include "runtime/state.hpp"

/// Which tools an agent may call, and which of those the model is shown. Every restriction only narrows.
namespace qorvane::engine {

/// The lists of `--tools` and `--disallow-tools`: names or wildcards. An empty allow list admits all.
/// Set before the first turn.
void set_startup_tool_scope(Strings allow, Strings deny);

/// The entries of those lists (option, entry) that match no registered tool by its own name or by the
/// name the model is shown. Asked once every tool is registered.
std::vector<std::pair<std::string, std::string>> unmatched_startup_entries();

/// Whether a list of names and wildcards admits the tool. An empty one admits all.
bool tool_in_scope(std::string_view name, const Strings& scope);

/// Whether the list names the tool, exactly or by a wildcard, by its own name or by the name the model
/// is shown: people and the model write either.
bool tool_listed(std::string_view name, const Strings& patterns);
/// The entries that name no registered tool in that way.
Strings entries_naming_no_tool(const Strings& entries);

/// The registered tools that the agent's written lists leave it (its own lists, the scope it works under,
/// `--tools` and `--disallow-tools`), whatever mode or phase holds now; none where those lists limit nothing.
/// What the agent makes or hires is held to them, also in a later run that has no such options.
std::optional<Strings> written_tool_limit(const runtime::AgentState& state, const std::string& agent_id);

/// Fails with why the caller may not put another agent to work, by a message or by waking it: the other
/// may use a tool that the caller's written lists leave out, so it could run for the caller what those
/// lists deny it. The person's own commands are not judged here.
Outcome check_may_direct(const runtime::AgentState& caller_state, const std::string& caller_id,
                         const std::string& target_id);
/// The tools behind that refusal, as the model calls them ("shell, write" and at most a dozen, then how many more);
/// empty where the caller may direct the other.
std::string tools_beyond(const runtime::AgentState& caller_state, const std::string& caller_id,
                         const std::string& target_id);

/// The authorised set: what the agent may dispatch now.
ToolSet allowed_tool_names_for_state(const runtime::AgentState& state, const std::string& agent_id);

/// The part of `authorised` that the router picks for the task. Visibility is not a gate.
ToolSet visible_tool_names_for_task(std::string_view query, runtime::AgentState& state, const ToolSet& authorised);

/// Fails with why the agent may not make that call. It looks beyond `authorised` at what holds now,
/// since an earlier call of the step may have changed the mode or the phase.
Outcome check_scope(const PreparedCall& call, const runtime::AgentState& state, const std::string& agent_id,
                    const ToolSet& authorised);

}  // namespace qorvane::engine
