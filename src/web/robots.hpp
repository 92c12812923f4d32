#pragma once

#include <string_view>

/// The rules of a site's robots.txt, as they apply to any agent.
namespace qorvane::web {

/// Whether the rules let every agent ("User-agent: *") fetch `path`, an address's path with its
/// query. The first Allow or Disallow line of those groups, in the file's order, whose path begins
/// `path` decides; an empty one allows all, and a path that no line matches is allowed.
bool robots_allow(std::string_view rules, std::string_view path);

}  // namespace qorvane::web
