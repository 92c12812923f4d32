#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "workflow/parse_error.hpp"

/// The ZRN language: a flowchart of nodes bound to `.zrt` files, joined by edges that may carry a
/// condition, a loop budget or fan out to several branches. `parse` turns a source into a flat list of
/// statements, JSON objects whose key `type` is "node", "edge", "schedule", "graph" or "include"; their
/// keys, value forms, order and every message are a format that other programs read too.
namespace qorvane::workflow::zrn {

QORVANE_ERROR(ZrnParseError, SourceParseError);

/// The statements of a source in order; empty for a blank one. Throws ZrnParseError at the first fault.
Json parse(std::string_view source);

/// The statements grouped: nodes and edges in order, and the first schedule (null without one).
struct Graph {
  Json nodes = Json::array();
  Json edges = Json::array();
  Json schedule;
};
Graph as_graph(const Json& statements);

/// The tool a binding such as "tool:fetch" names; empty for a binding of a `.zrt` file.
std::string tool_binding(std::string_view file);

// Includes and validation

inline constexpr size_t max_include_depth = 10;

/// Reads a file for the include resolver: its text, or none when it does not exist. May throw.
using IncludeReader = std::function<std::optional<std::string>(const std::string& path)>;

struct Resolved {
  Json statements = Json::array();
  Strings errors;
};
/// Splices the files that `@include` statements name, each once, depth first. Never throws.
Resolved resolve_includes(const Json& statements, const std::string& path, const IncludeReader& read);
/// The resolved paths of the include statements of one list, each once, in order.
Strings include_targets(const Json& statements, const std::string& path);
/// A path made canonical by its text alone, in POSIX form.
std::string normalise_path(std::string_view path);

/// Every rule violation of a spliced statement list, in a fixed order; empty when the graph may run.
Strings validate(const Json& statements);
/// Each fan-out source's one join node, the node that every branch reaches and that declares a join.
Json fanout_joins(const Json& nodes, const Json& edges);

}  // namespace qorvane::workflow::zrn
