#pragma once

#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "workflow/zrn/runner.hpp"

/// One execution of one ZRN node: its bound `.zrt` file run through the ZRT runner on a thread of its
/// own, under the node's retries, time limit, cache and tool scope; and the reading of its reply.
namespace qorvane::workflow::zrn::detail {

struct NodeResult {
  bool ok = false;
  std::string msg;    ///< the whole text of the node's run
  std::string reply;  ///< the node's own final message, where its markers are read
  Json outputs;       ///< what its agents returned
  bool cached = false;
  bool cancelled = false;
  bool contract_error = false;

  Json to_json() const;
  static NodeResult from_json(const Json& stored);
};

/// Where a binding points, for a graph at `graph_path`.
std::string resolve_node_file(const std::string& graph_path, const std::string& file);
/// Pairs of nodes that run beside each other, as branches of one fan-out do, and bind files declaring an
/// agent of the same name: the second of them to start would find that agent's id taken. One message for
/// each pair, opening with the later node's "#<id>#:".
Strings batch_name_clashes(const Json& statements, const std::string& graph_path);
/// The node's inputs for this execution.
Json build_node_inputs(const Json& node, const Json& graph_inputs, const Json& node_outputs, const Json& history);
/// "10m", "1.5h", "500ms" or a number of seconds; none for anything else and for zero.
std::optional<double> duration_seconds(const Json& value);

/// One node execution under its policy. Never throws.
NodeResult run_node(const Json& node, const ZrnRunOptions& options, const Json& inputs);

/// The outputs and the verdict read from a finished node's reply.
struct Reading {
  Json outputs;  ///< the declared outputs, with `verdict`
  std::string verdict;
};
Reading read_reply(const Json& node, const NodeResult& result);
/// The structured return of the reply, overlaid with what the agents returned.
Json raw_outputs(const NodeResult& result);
/// The failure that replaces a successful result which breaks the node's declared outputs.
std::optional<NodeResult> contract_violation(const Json& node, const NodeResult& result, const Path& cwd);

/// The workspace's identity for the cache: none outside a git work tree or without commits.
std::optional<std::string> workspace_fingerprint(const Path& cwd);
std::string cache_key(const Json& node, const Json& inputs, const std::string& workspace);

}  // namespace qorvane::workflow::zrn::detail
