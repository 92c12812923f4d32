/*
 * Logs what successful file tools reveal about retrieval: a search with the files its output
 * names, and a selection when a file is read or edited. Paths of both kinds pass through the same
 * normalisation, so a selection can later be matched to a candidate by plain comparison. The run
 * id, time and loop number in each record allow that pairing.
 */
#include <algorithm>

#include "base/regex.hpp"
#include "memory/signals/signal_log.hpp"
#include "memory/signals/tool_signals.hpp"

namespace qorvane::memory::rag_signals {
namespace {

constexpr size_t max_query_chars = 300;

/// Makes "./a.py", "/a.py" and "a.py" compare equal.
std::string normalize(std::string_view path) { return trim(trim_left(path, "./")); }

/// The first file that each line names.
Strings candidates_in(std::string_view output) {
  // An extension of one to eight letters or digits is required: "src/a.py:12: x = 1" yields
  // "src/a.py", while a bare "Makefile" is not found.
  static const Regex file_name(R"((?:\./|/)?(?:[\w.-]+/)*[\w.-]+\.[A-Za-z0-9]{1,8})");
  Strings paths;
  for (const std::string_view line : line_views(output)) {
    // The text of a match is full of dotted words that are no files.
    if (trim_view(line).starts_with(R"("content":)")) continue;
    const auto found = file_name.search(line);
    if (found && !has_item(paths, found->view())) paths.push_back(found->str());
    // The rest of the output is not scanned once the limit is reached.
    if (paths.size() == max_candidates) break;
  }
  std::ranges::transform(paths, paths.begin(), normalize);
  return paths;
}

void log_event(std::string_view kind, const FinishedCall& call, std::initializer_list<Json::Member> fields) {
  Json record = Json::object({{"v", signal_log::schema_version},
                              {"ts", signal_log::timestamp()},
                              {"kind", kind},
                              {"tool", call.tool},
                              {"run_id", call.run.run_id},
                              {"session_id", call.run.session_id},
                              {"loop", call.step}});
  signal_log::append(log_filename, record.merge(Json::object(fields)));
}

void log_search(const FinishedCall& call) {
  const Strings candidates = candidates_in(call.output);
  // A search that names no file offers nothing to choose from, so it is not logged.
  if (candidates.empty()) return;
  const Json& given = call.arguments;
  // A listing has its path stand in for the query; the other tools use "pattern" and fall back to
  // "query".
  const std::string query = call.tool == "fs.ls" ? given["path"].str() : given["pattern"].str_or(given["query"].str());
  log_event("search", call, {{"query", signal_log::redacted(query, max_query_chars)}, {"candidates", candidates}});
}

}  // namespace

void on_tool(const FinishedCall& call) {
  // Failed calls leave neither kind of event.
  if (!call.result["ok"].truthy()) return;
  if (is_one_of(call.tool, {"fs.ls", "fs.glob", "fs.grep"})) {
    best_effort("log a search signal", [&] { log_search(call); });
  } else if (is_one_of(call.tool, {"fs.read", "fs.edit", "fs.multi_edit"})) {
    if (const std::string path = normalize(call.arguments["path"].str()); !path.empty()) {
      log_event("select", call, {{"path", path}});
    }
  }
}

}  // namespace qorvane::memory::rag_signals
