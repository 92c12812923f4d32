#pragma once

#include <string>
#include <string_view>

#include "runtime/state.hpp"

namespace qorvane::runtime {

/// An id made fit for a file name: letters, digits, "_" and "-", at most 64. A blank one becomes a new random id.
std::string safe_id(std::string_view id);
/// Replaces the state's `_session_id` by its safe form and returns that.
std::string ensure_session_id(AgentState& state);

}  // namespace qorvane::runtime
