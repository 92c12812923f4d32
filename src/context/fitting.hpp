#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qorvane::runtime {
class AgentState;
}

/// Applies the budget tree to the fixed parts of a request. Each fit leaves its report in the
/// state's `_budget_rows`.
namespace qorvane::context {

/// No value: every registered tool.
using ToolNames = std::optional<std::set<std::string>>;

/// A template slot's text, between the markers by which `fit_system_prompt` finds and shrinks it.
std::string budget_slot_marker(std::string_view name, std::string_view value);

/// The prompt within its share, without slot markers.
std::string fit_system_prompt(std::string_view system_prompt, runtime::AgentState& state);
std::string fit_live_state(std::string_view text, runtime::AgentState& state);
/// The tools whose schemas fit their share. The core tools always stay.
ToolNames fit_tool_names(const ToolNames& names, runtime::AgentState& state);

/// Keeps the tokens of tools' schemas as a request shows them, counted ahead for the registry's `edition`, for the fits
/// that ask for them. Counts of another edition than the registry's are dropped.
void keep_tool_costs_ahead(std::map<std::string, int64_t> tokens, uint64_t edition, bool unified);

/// The tokens that a request carries besides its thread and live state.
int64_t measure_request_overhead(std::string_view system_prompt, const ToolNames& names);

/// The request's `prompt_budget`; null unless the system prompt took the gateway's share.
Json wire_prompt_budget(const runtime::AgentState& state);

}  // namespace qorvane::context
