#pragma once

#include <cstdint>
#include <functional>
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
  uint64_t edition = 0;          ///< the registry's version that it was rendered from
};

/// Told each tool's entry as a request shows it, with the tool's name; gives the credential mask's generation under
/// which the entry holds nothing that the mask masks, or none.
using EntryVisit = std::function<std::optional<uint64_t>(const Json& entry, const std::string& tool)>;

/// The allowed tools (all when absent), by internal name. Rendered once for each state of the registry.
std::shared_ptr<const WireTools> to_openai_tools(bool unified,
                                                 const std::optional<std::set<std::string>>& allowed_names = {});

/// The code points of `to_openai_tools(unified)->schemas.dump()`, counted without building every entry.
int64_t offered_chars(bool unified);

/// Renders every registered tool's entry, one at a time and without holding up the requests rendered meanwhile,
/// for `visit`; returns the registry's edition that they are of. Any offer of that edition shows those same entries,
/// so where `visit` finds every one free of credentials under one generation of the mask, no offer of the edition
/// holds a credential while the generation is the same.
uint64_t render_each_ahead(bool unified, const EntryVisit& visit);
/// The mask's generation under which the entries of `wire` were judged to hold no credential, if they were.
std::optional<uint64_t> judged_free_of_credentials(bool unified, const WireTools& wire);

/// Internal name to wire name for every registered tool, whichever of them a request shows.
std::shared_ptr<const NameMap> wire_names(bool unified);
/// One tool's wire name; also for a tool that is no longer registered, as in an old thread.
std::string wire_name(std::string_view tool, bool unified);

/// The text with each whole mention of an internal name replaced by its wire name.
std::string rewrite_tool_refs(std::string_view text, const NameMap& wire_of);
/// The same with the names that this process's requests use, for text that the model reads.
std::string rewrite_tool_refs(std::string_view text);

}  // namespace qorvane::tools
