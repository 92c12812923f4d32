#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

/// The small bounded buffers of the agent state, and the cap on writes after a cut-off reply.
namespace qorvane::runtime {

class AgentState;

/// Keeps the newest whole lines that fit `limit` characters (default: `short_memory_max_chars`).
std::string trim_short_term_memory(std::string_view text, std::optional<size_t> limit = {});
/// Adds a note for the model to `shortTermMemory`. Notes begin with "\n  - ".
void append_short_memory(AgentState& state, std::string_view note);
/// The last `limit` characters behind a line that counts the rest. A limit of 0 or less cuts nothing.
std::string trim_text(std::string_view text, int64_t limit);

/// Fails with the error to give in place of a write that exceeds the turn's `_max_write_lines`.
Outcome check_write_cap(const AgentState& state, std::string_view tool_name, const Json& arguments);
/// Lifts the cap once a write that it bound has run within it. Calls of other tools leave it standing, so
/// the model's promise holds whatever comes between the cut-off and its next write.
void lift_write_cap_after(AgentState& state, std::string_view tool_name, const Json& result);
/// The words by which the note that announces the cap is known, and taken out of the notes once the cap is lifted.
inline constexpr std::string_view write_cap_note = "this is now enforced for";

}  // namespace qorvane::runtime
