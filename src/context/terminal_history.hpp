#pragma once

#include <optional>
#include <string>

#include "base/json.hpp"

namespace qorvane::runtime {
class AgentState;
}

/// Keeping `terminalHistory`, the array with one row per tool call, small.
namespace qorvane::context {

/// Cuts the outputs inherited from the previous task to their ends.
Json trim_carried_outputs(Json history, size_t tail_chars = 600);
/// Clears the outputs of all but the last `keep_recent` rows, except the newest read of each file,
/// while those fit `read_budget` characters (default: `microcompact_read_budget`).
Json microcompact_history(Json history, size_t keep_recent, std::optional<int64_t> read_budget = {});
/// One line per older step and the last few verbatim; empty for a short history.
std::string compress_terminal_history(const Json& history);
/// The recent tool outputs, for a request without a thread.
std::string build_terminal_section(const runtime::AgentState& state);

}  // namespace qorvane::context
