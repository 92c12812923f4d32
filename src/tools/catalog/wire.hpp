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

/// Whether an offer holds what the credential mask masks: the mask's generation under which it holds none.
using CredentialJudge = std::function<std::optional<uint64_t>(const Json& schemas)>;

/// The allowed tools (all when absent), by internal name. Rendered once for each state of the registry.
std::shared_ptr<const WireTools> to_openai_tools(bool unified,
                                                 const std::optional<std::set<std::string>>& allowed_names = {});

/// The code points of `to_openai_tools(unified)->schemas.dump()`, counted without building every entry.
int64_t offered_chars(bool unified);

/// Every registered tool's entry, rendered without holding up the requests that are rendered meanwhile, and kept
/// as the offer of all tools. Its entries are those that any offer of the same edition shows, so `judge` is asked
/// of them once: while the mask's generation is the one it gives, no offer of the edition holds a credential.
std::shared_ptr<const WireTools> render_all_ahead(bool unified, const CredentialJudge& judge);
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
