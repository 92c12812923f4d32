#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// The ZRT language: a team of named agents, their ordered task lines, parallel blocks and typed
/// inputs and outputs. `parse` turns a source into its AST, a list of JSON nodes whose first key is
/// `type` ("task", "agent", "parallel" or "workflow"); the key order and every message are part of the
/// format that other programs read.
namespace qorvane::workflow::zrt {

/// The thinking-effort pins an agent header accepts, in this order.
inline constexpr std::array<std::string_view, 6> effort_gears = {"auto", "none", "low", "medium", "high", "max"};

/// Bodies nest at most this deep; models write these files.
inline constexpr int max_nesting = 64;

/// The one error of the parser. Its text is the message, " at " and the offset in code points.
class ZrtParseError : public Error {
 public:
  ZrtParseError(std::string message, size_t index);
  std::string_view kind() const override { return "ZrtParseError"; }
  const std::string& message() const { return message_; }
  size_t index() const { return index_; }

 private:
  std::string message_;
  size_t index_;
};

/// The top-level nodes; empty for an empty or blank source. Throws ZrtParseError at the first fault.
/// Runs in time linear in the source.
Json parse(std::string_view source);

/// The rule violations of a parsed AST, empty when it may run.
Strings validate(const Json& nodes);

/// The description of the `zrt` tool.
extern const std::string_view tool_description;
/// The sheet on the mail tools that closes every team manifest.
extern const std::string_view comm_tools;

}  // namespace qorvane::workflow::zrt
