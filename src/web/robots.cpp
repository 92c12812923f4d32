#include "web/robots.hpp"

#include <string>

#include "base/text.hpp"

namespace qorvane::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Escapes decoded, so that "/%7Ejo" and "/~jo" compare equal.
std::string decoded(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

}  // namespace

bool robots_allow(std::string_view rules, std::string_view path) {
  const std::string wanted = decoded(path.empty() ? "/" : path);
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
    if (wanted.starts_with(decoded(value))) return field == "allow";
  }
  return true;
}

}  // namespace qorvane::web
