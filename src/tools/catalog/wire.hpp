#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"

/// The registry's tools as a chat request carries them. Providers refuse dots in function names, so
/// each tool travels under a wire name; `unified` prefers the catalogue's short names.
namespace qorvane::tools {

using NameMap = std::map<std::string, std::string>;

struct WireTools {
  Json schemas = Json::array();  ///< function entries in order of internal name
  NameMap internal_of;           ///< wire name to internal name, for every registered tool
};

/// The allowed tools (all when absent), by internal name. Rendered once for each state of the registry.
std::shared_ptr<const WireTools> to_openai_tools(bool unified,
                                                 const std::optional<std::set<std::string>>& allowed_names = {});

/// The code points of `to_openai_tools(unified)->schemas.dump()`, counted without building every entry.
int64_t offered_chars(bool unified);

/// Internal name to wire name for every registered tool, whichever of them a request shows.
std::shared_ptr<const NameMap> wire_names(bool unified);
/// One tool's wire name; also for a tool that is no longer registered, as in an old thread.
std::string wire_name(std::string_view tool, bool unified);

/// The text with each whole mention of an internal name replaced by its wire name.
std::string rewrite_tool_refs(std::string_view text, const NameMap& wire_of);
/// The same with the names that this process's requests use, for text that the model reads.
std::string rewrite_tool_refs(std::string_view text);

}  // namespace qorvane::tools
