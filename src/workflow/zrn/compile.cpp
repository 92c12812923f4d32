/*
 * Compiles a graph file into a listing with a diagram, or into a refusal with diagnostics.
 * read_and_validate reads, parses, splices includes and validates, stopping at the first stage
 * that fails and leaving its message in error. compile_zrn_file turns such a message into a result
 * through refused, and only a graph that passed goes on to the batch name check in refused_limits.
 * The coded diagnostics are worked out separately from the plain message, under best_effort, so
 * the message does not depend on them.
 */
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/draw/metro.hpp"
#include "workflow/source_file.hpp"
#include "workflow/zrn/grammar.hpp"
#include "workflow/zrn/node.hpp"
#include "workflow/zrn/runner.hpp"

namespace qorvane::workflow::zrn {
namespace {

/// The policy as the compile listing shows it: {'retry': 2, 'timeout': '10m'}.
std::string policy_text(const Json& policy) {
  // Copying in a fixed key order keeps the listing the same however the policy was written; keys
  // outside this list are not shown.
  Json ordered = Json::object();
  for (const std::string_view key : {"retry", "timeout", "cache", "join", "tools"}) {
    if (policy.has(key)) ordered.set(key, policy[key]);
  }
  return ordered.literal();
}

// An edge from a to b on PASS with a budget of 3 gives "#a# -> { on: PASS, maxLoops: 3 } #b#";
// without either setting the braces go too, and a fan-out edge has => for the arrow.
std::string edge_line(const Json& edge) {
  Strings meta;
  if (edge["on"].is_string()) meta.push_back("on: " + edge["on"].str());
  if (!edge["maxLoops"].is_null()) meta.push_back(fmt::format("maxLoops: {}", edge["maxLoops"].as_int()));
  return fmt::format("  #{}# {}{} #{}#", edge["from"].str(), edge["fanout"].as_bool() ? "=>" : "->",
                     meta.empty() ? "" : fmt::format(" {{ {} }}", join(meta, ", ")), edge["to"].str());
}

std::optional<std::string> read_include(const std::string& path) {
  // The two failures reach the resolver differently: a path that is not allowed throws and is
  // reported as unreadable with its reason, while a failed read gives none and is reported as not
  // found.
  if (const Outcome allowed = check_source_file(path); !allowed) throw ValueError(allowed.message);
  try {
    return read_source_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ZrnNodeOutputs> node_outputs(const Json& statements) {
  std::vector<ZrnNodeOutputs> nodes;
  const Graph graph = as_graph(statements);
  for (const Json& node : graph.nodes.items()) {
    Strings outputs;
    for (const Json& param : node["io"]["out"].items()) outputs.push_back(param["name"].str());
    nodes.push_back({node["id"].str(), std::move(outputs)});
  }
  return nodes;
}

// Must be given the statements as parsed, because splicing leaves no include statement behind.
bool has_include(const Json& statements) {
  return std::ranges::any_of(statements.items(), [](const Json& s) { return s["type"].str() == "include"; });
}

/// The coded diagnostics of a graph that failed to read, parse, splice or validate.
Diagnostics diagnose(const std::string& path, const std::string& source) {
  // Goes through the same stages as read_and_validate, but starts from source text already in hand
  // and keeps the parse error's index, which the plain message drops. Included files are read
  // again here.
  Json statements;
  try {
    statements = parse(source);
  } catch (const ZrnParseError& error) {
    return {zrn_parse_diagnostic(path, source, error.what(), error.index())};
  }
  const Resolved resolved = resolve_includes(statements, path, read_include);
  if (!resolved.errors.empty()) return zrn_include_diagnostics(path, resolved.errors);
  return zrn_sema_diagnostics(path, source, validate(resolved.statements), has_include(statements),
                              node_outputs(resolved.statements));
}

void attach(ZrnResult& result, const std::string& path, const std::string& source, const Diagnostics& found) {
  // With nothing found the result keeps just its plain message.
  if (found.empty()) return;
  result.diagnostics = to_jsonable(found);
  result.pretty = render_pretty(found, "zrn", {{path, source}});
}

}  // namespace

// The error is empty exactly when the graph passed, and only then are statements filled. The
// source stays set after a later stage fails, because the diagnostics are drawn from it.
ReadGraph read_and_validate(const std::string& path) {
  ReadGraph read;
  try {
    read.source = read_source_file(path);
  } catch (const std::exception& error) {
    read.error = fmt::format("zrn: cannot read '{}': {}", path, error.what());
    return read;
  }
  Json statements;
  try {
    statements = parse(read.source);
  } catch (const ZrnParseError& error) {
    read.error = fmt::format("ZRN parse error: {}", error.what());
    return read;
  }
  Resolved resolved = resolve_includes(statements, path, read_include);
  if (!resolved.errors.empty()) {
    read.error = "ZRN include errors:\n" + join(resolved.errors, "\n");
    return read;
  }
  if (const Strings messages = validate(resolved.statements); !messages.empty()) {
    read.error = "ZRN validation errors:\n" + join(messages, "\n");
    return read;
  }
  read.statements = std::move(resolved.statements);
  return read;
}

ZrnResult refused(const std::string& path, const ReadGraph& read) {
  ZrnResult result{.ok = false, .msg = read.error};
  // An empty source can mean an unreadable file or a file with no text. The message prefix tells
  // them apart, so an empty file that fails validation still gets diagnostics and an unreadable
  // one does not.
  if (!read.source.empty() || !read.error.starts_with("zrn: cannot read")) {
    best_effort("diagnose an included file", [&] { attach(result, path, read.source, diagnose(path, read.source)); });
  }
  return result;
}

// Expects a graph that passed read_and_validate; none means that compilation may go on.
std::optional<ZrnResult> refused_limits(const std::string& path, const ReadGraph& read) {
  const Strings clashes = detail::batch_name_clashes(read.statements, path);
  if (clashes.empty()) return std::nullopt;
  ZrnResult result{.ok = false, .msg = "ZRN validation errors:\n" + join(clashes, "\n")};
  best_effort("check an included file", [&] {
    attach(result, path, read.source,
           zrn_sema_diagnostics(path, read.source, clashes, has_include(parse(read.source)),
                                node_outputs(read.statements)));
  });
  return result;
}

ZrnResult compile_zrn_file(const std::string& path) {
  const ReadGraph read = read_and_validate(path);
  if (!read.error.empty()) return refused(path, read);
  if (auto refusal = refused_limits(path, read)) return std::move(*refusal);
  const Graph graph = as_graph(read.statements);
  Strings lines{"ZRN compile OK: " + path, fmt::format("Nodes: {}", graph.nodes.size()),
                fmt::format("Edges: {}", graph.edges.size())};
  for (const Json& node : graph.nodes.items()) {
    std::string line =
        fmt::format("  {}({})#{}#", node["manual"].as_bool() ? "!" : "", node["file"].str(), node["id"].str());
    if (node.has("policy")) line += " policy=" + policy_text(node["policy"]);
    lines.push_back(std::move(line));
  }
  for (const Json& edge : graph.edges.items()) lines.push_back(edge_line(edge));
  best_effort("draw the graph", [&] {
    // Drawing comes before the blank separator line is added, so a drawing that throws leaves the
    // listing without a stray empty line.
    std::string diagram = draw::render_plain(draw::graph_from_statements(read.statements));
    lines.emplace_back();
    lines.push_back(std::move(diagram));
  });
  return {.ok = true, .msg = join(lines, "\n")};
}

}  // namespace qorvane::workflow::zrn
