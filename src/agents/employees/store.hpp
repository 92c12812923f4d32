#pragma once

#include <optional>
#include <string>

#include "runtime/agent_info.hpp"

/// One state file for each agent, under the account's `agents/`. Only the process that owns an agent writes it.
namespace qorvane::agents {

inline constexpr size_t assignments_kept = 100;

/// Refuses an id that could not be the name of a file in that directory.
Outcome check_agent_id(std::string_view id);

/// From now on this process saves and loads that agent's file under `stored_as`; an empty one clears it.
/// A hosted application's instance keeps its primary's conversation apart from the operator's this way.
void set_storage_alias(const std::string& id, const std::string& stored_as);

/// False when it was not written. The agent of a linked terminal is its owner's to save, and counts as saved.
/// Throws AccountSelectionError.
bool save_agent_state(const runtime::AgentPtr& agent);
/// No value when the file is missing or holds no object.
std::optional<Json> load_agent_state(const std::string& id);
bool delete_agent_state(const std::string& id);
/// Fills a fresh record from a loaded file. An assignment that was active becomes "interrupted".
void apply_persisted_state(runtime::AgentInfo& agent, const Json& record);
/// Registers every hired employee that a state file holds and the registry lacks, oldest first, under its
/// saved parent when that is registered, else under `root_id`. A deployment whose terminal is gone is
/// dropped. Returns the ids registered.
Strings restore_persisted_employees(const std::string& root_id);

}  // namespace qorvane::agents
