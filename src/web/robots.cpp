#include "web/robots.hpp"

#include <string>

#include "base/text.hpp"
#include "net/url.hpp"

namespace qorvane::web {

bool robots_allow(std::string_view rules, std::string_view path) {
  // Escapes decoded, so that "/%7Ejo" and "/~jo" compare equal.
  const std::string wanted = net::percent_decode(path.empty() ? "/" : path);
  bool in_group = false;     // the lines that follow belong to a group for every agent
  bool agents_open = false;  // still reading the group's User-agent lines
  for (const std::string& raw : split_lines(rules)) {
    const std::string line = trim(split_once(raw, "#").first);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string field = to_lower(trim(std::string_view(line).substr(0, colon)));
    const std::string value = trim(std::string_view(line).substr(colon + 1));
    if (field == "user-agent") {
      if (!agents_open) in_group = false;
      agents_open = true;
      in_group = in_group || value == "*";
      continue;
    }
    if (field != "allow" && field != "disallow") continue;
    agents_open = false;
    if (!in_group) continue;
    if (value.empty()) return true;  // an empty rule names every path, and allows it
    if (wanted.starts_with(net::percent_decode(value))) return field == "allow";
  }
  return true;
}

}  // namespace qorvane::web
