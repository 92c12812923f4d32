/*
 * Turns path globs into one anchored regular expression and derives from the same patterns where a
 * walk can start and how deep it must go. The constructor replaces an empty list with a pattern
 * for everything, so the other methods can rely on at least one. Apart from that, it picks the
 * exclusion wildcards that apply to a search root.
 */
#include "tools/tree/globs.hpp"

#include <algorithm>
#include <array>

#include "base/data.hpp"
#include "base/utf8.hpp"

namespace qorvane::tools {
namespace {

std::string glob_to_regex(std::string_view glob) {
  // Longest first, as one begins with the next.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> wildcards{
      {{"**/", "(?:[^/]+/)*"}, {"**", ".*"}, {"*", "[^/]*"}, {"?", "[^/]"}}};
  std::string regex;
  while (!glob.empty()) {
    const auto wildcard =
        std::ranges::find_if(wildcards, [&](const auto& entry) { return glob.starts_with(entry.first); });
    const bool literal = wildcard == wildcards.end();
    const std::string_view token = literal ? glob.substr(0, glob.find_first_of("*?")) : wildcard->first;
    regex += literal ? Regex::escape(token) : std::string(wildcard->second);
    glob.remove_prefix(token.size());
  }
  return regex;
}

Regex compile_globs(Strings patterns) {
  for (std::string& pattern : patterns) pattern = glob_to_regex(pattern);
  // The group makes the anchors hold for every alternative, and `dotall` lets "**" cross a newline
  // in a name.
  return Regex("\\A(?:" + join(patterns, "|") + ")\\z", Regex::dotall);
}

Strings literal_directories(const std::string& pattern) {
  Strings segments = split(pattern, "/");
  segments.pop_back();
  const auto wild = [](const std::string& segment) { return contains_any(segment, {"*", "?", "["}); };
  segments.erase(std::ranges::find_if(segments, wild), segments.end());
  return segments;
}

}  // namespace

Globs::Globs(Strings patterns)
    : patterns_(patterns.empty() ? Strings{"**/*"} : std::move(patterns)), regex_(compile_globs(patterns_)) {}

bool Globs::match(std::string_view relative) const {
  return is_valid_utf8(relative) ? regex_.test(relative) : regex_.test(decode_lossy(relative));
}

std::string Globs::literal_prefix() const {
  Strings shared = literal_directories(patterns_.front());
  for (const std::string& pattern : patterns_) {
    const Strings own = literal_directories(pattern);
    shared.erase(std::ranges::mismatch(shared, own).in1, shared.end());
  }
  return join(shared, "/");
}

int Globs::depth() const {
  size_t depth = 0;
  for (const std::string& pattern : patterns_) {
    if (contains(pattern, "**")) return max_walk_depth;
    depth = std::max(depth, count_of(pattern, "/"));
  }
  return static_cast<int>(std::min<size_t>(depth, max_walk_depth));
}

Strings active_excludes(const Path& root) {
  // The added slash lets the root's own last segment match, and only as a whole: "/w/build" lies
  // inside "build", "/w/builder" does not.
  const std::string framed = root.native() + "/";
  Strings patterns;
  for (const Json& exclude : data_json("agent_tools/search.json")["excludes"].items()) {
    const std::string& segment = exclude["unless_inside"].str();
    if (segment.empty() || !contains(framed, "/" + segment + "/")) patterns.push_back(exclude["pattern"].str());
  }
  return patterns;
}

bool matches_any(const Strings& wildcards, std::string_view path) {
  return std::ranges::any_of(wildcards, [&](const std::string& pattern) { return wildcard_match(pattern, path); });
}

}  // namespace qorvane::tools
