#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "runtime/state.hpp"

namespace qorvane::runtime {

/// An id made fit for a file name: letters, digits, "_" and "-", at most 64. A blank one becomes a new random id.
std::string safe_id(std::string_view id);
/// Replaces the state's `_session_id` by its safe form and returns that.
std::string ensure_session_id(AgentState& state);
/// The directory that the state's task belongs to, wherever the agent has moved since.
std::string task_directory(const AgentState& state);

/// A fork's name on one line, at most 64 characters.
std::string normalize_fork_name(std::string_view name);
/// The usable names of a stored `_fork_lineage`, at most 12.
Strings normalize_fork_lineage(const Json& lineage);

}  // namespace qorvane::runtime
