#pragma once

#include <string>

#include "base/scope.hpp"

/// Which agents are held up by a question to the user. Watchdogs do not count that time as silence.
namespace qorvane::runtime {

/// Until the scope ends the agent, and so everyone above it, waits for the approval of `text`.
ScopeExit mark_awaiting_approval(const std::string& agent_id, std::string text);
/// Whether the agent or one below it waits.
bool is_awaiting_approval(const std::string& agent_id);
/// What it waits for; empty when it does not.
std::string approval_text_for(const std::string& agent_id);

}  // namespace qorvane::runtime
