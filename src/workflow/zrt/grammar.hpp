#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "workflow/parse_error.hpp"

/// The ZRT language: a team of named agents, their ordered task lines, parallel blocks and typed
/// inputs and outputs. `parse` turns a source into its AST, a list of JSON nodes whose first key is
/// `type` ("task", "agent", "parallel" or "workflow"); the key order and every message are part of the
/// format that other programs read.
namespace qorvane::workflow::zrt {

/// The thinking-effort pins an agent header accepts, in this order.
inline constexpr std::array<std::string_view, 6> effort_gears = {"auto", "none", "low", "medium", "high", "max"};

/// Bodies nest at most this deep; models write these files.
inline constexpr int max_nesting = 64;

/// A parallel block starts at most this many agents.
inline constexpr size_t max_parallel_members = 6;

QORVANE_ERROR(ZrtParseError, SourceParseError);

/// The top-level nodes; empty for an empty or blank source. Throws ZrtParseError at the first fault.
/// Runs in time linear in the source.
Json parse(std::string_view source);

/// Where an agent is declared: its path as `validate` writes it ("root#a#//#b#") and the code point
/// offset of the "#" that opens its name.
struct AgentPlace {
  std::string path;
  size_t offset = 0;
};
/// Every agent declaration of a source that parses, in source order; empty when it does not parse.
std::vector<AgentPlace> agent_places(std::string_view source);

/// The rule violations of a parsed AST, empty when it may run.
Strings validate(const Json& nodes);

/// What a valid AST holds that a run is sure to refuse, in the paths `validate` writes: a parallel block
/// of more than six agents, agents deeper than `caller_depth` leaves room for (when the caller is known),
/// and agents of one name that would live at the same time.
Strings run_limits(const Json& nodes, std::optional<int> caller_depth);

/// The description of the `zrt` tool.
extern const std::string_view tool_description;
/// The sheet on the mail tools that closes every team manifest.
extern const std::string_view comm_tools;

}  // namespace qorvane::workflow::zrt
