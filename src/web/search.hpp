#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

/// Web search over a chain of engines: the built-in ones and the user's own in
/// `~/.qorvane/search_engines.json`. The first engine in the chain that returns results wins.
namespace qorvane::web {

struct SearchEngine {
  std::string name;
  /// "html" reads a results page with the parser named by `parser`; "json" reads an API's answer;
  /// "gateway" asks the signed-in account's gateway.
  std::string kind;
  std::string url;  ///< with {query}, {max}, {region} and {timelimit} in it
  std::string parser;
  std::string describe;
  Json settings = Json::object();  ///< the whole record: headers, api_key, results, title, url_key, snippet
  bool builtin = true;
};

struct EngineRegistry {
  std::map<std::string, SearchEngine> engines;
  std::vector<std::string> chain;   ///< the configured order
  std::vector<std::string> errors;  ///< what was wrong with the user's file
};

Path engines_file();
EngineRegistry load_engine_registry();
/// Writes a starter file when there is none. Returns its path and whether it was written.
std::pair<Path, bool> write_starter_engines();

/// Empty when the engine can be asked now; else why not.
std::string engine_unusable(const SearchEngine& engine);

struct SearchQuery {
  std::string query;
  int max_results = 10;
  std::string region;
  std::string timelimit;
  std::vector<std::string> engines;  ///< empty: the configured chain
  std::optional<Event> cancel;
};

/// {ok, result: [{title, url, snippet}], engine, error, engines_available: [{name, usable, reason}], attempts}
Json search(const SearchQuery& query);

/// The results of one engine's answer. Throws ValueError for an answer it cannot read.
Json parse_results(const SearchEngine& engine, const std::string& body, int max_results);

}  // namespace qorvane::web
