/*
 * Replaces include statements by the statements of the files they name, going depth first through
 * the caller's reader. Paths are normalised as text before they are compared, so different
 * spellings of one path count as one file. The resolver keeps two records: chain holds the files
 * now open, for finding cycles, and seen_ holds every file met so far, for dropping repeats.
 * Faults are collected in errors, and the remaining statements are still processed.
 */
#include "base/text.hpp"
#include "workflow/zrn/grammar.hpp"

namespace qorvane::workflow::zrn {
namespace {

// Relative targets start from the including file's directory: "../b.zrn" in "flows/a.zrn" gives
// "b.zrn".
std::string resolve_relative(const std::string& including, const std::string& target) {
  if (target.starts_with('/')) return normalise_path(target);
  const size_t slash = including.rfind('/');
  if (slash == std::string::npos) return normalise_path(target);
  return normalise_path(including.substr(0, slash) + "/" + target);
}

class Resolver {
 public:
  explicit Resolver(const IncludeReader& read) : read_(read) {}

  Json splice(const Json& statements, const std::string& path, Strings& chain) {
    Json out = Json::array();
    if (chain.size() > max_include_depth) {
      errors.push_back(fmt::format("@include nesting deeper than {} levels (from \"{}\").", max_include_depth, path));
      return out;
    }
    for (const Json& statement : statements.items()) {
      if (statement["type"].str() != "include") {
        out.push_back(statement);
        continue;
      }
      const std::string target = resolve_relative(path, statement["path"].str());
      if (target.empty()) {
        errors.push_back(fmt::format("@include in \"{}\" has an empty path.", path));
        continue;
      }
      // Must come before the seen_ check: files in the chain are in seen_ as well, so the other
      // order would skip a cycle silently.
      if (std::ranges::find(chain, target) != chain.end()) {
        errors.push_back(fmt::format("@include cycle: {} -> {}.", join(chain, " -> "), target));
        continue;
      }
      // If two files both include a third, its statements appear only at the first place. Marking
      // it before the read also means that a bad file is reported once.
      if (!seen_.insert(target).second) continue;
      std::optional<std::string> text;
      try {
        text = read_(target);
      } catch (const std::exception& error) {
        errors.push_back(fmt::format("@include \"{}\" could not be read: {}.", target, error.what()));
        continue;
      }
      if (!text) {
        errors.push_back(fmt::format("@include \"{}\" not found (included from \"{}\").", target, path));
        continue;
      }
      Json included;
      try {
        included = parse(*text);
      } catch (const ZrnParseError& error) {
        errors.push_back(fmt::format("@include \"{}\" failed to parse: {}", target, error.what()));
        continue;
      }
      // The target is in the chain only while its own includes are spliced, so siblings may name
      // it without a false cycle.
      chain.push_back(target);
      Json spliced = splice(included, target, chain);
      for (Json& statement : spliced.mutable_items()) out.push_back(std::move(statement));
      chain.pop_back();
    }
    return out;
  }

  void mark_seen(const std::string& path) { seen_.insert(path); }

  Strings errors;

 private:
  // Held by reference, so the reader must outlive the resolver.
  const IncludeReader& read_;
  std::set<std::string> seen_;
};

}  // namespace

std::string normalise_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  Strings segments;
  for (const std::string& segment : split(std::string(path), "/")) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Only a real segment can be cancelled: "a/../b" gives "b" and "../../a" stays as it is. At
      // the root there is nothing above, so "/../a" gives "/a".
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!absolute) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  return (absolute ? "/" : "") + join(segments, "/");
}

Resolved resolve_includes(const Json& statements, const std::string& path, const IncludeReader& read) {
  Resolver resolver(read);
  const std::string top = normalise_path(path);
  resolver.mark_seen(top);
  // The chain starts with the normalised path because targets are compared with it in that form.
  Strings chain{top};
  Resolved resolved;
  resolved.statements = resolver.splice(statements, path, chain);
  resolved.errors = std::move(resolver.errors);
  return resolved;
}

Strings include_targets(const Json& statements, const std::string& path) {
  Strings targets;
  for (const Json& statement : statements.items()) {
    if (statement["type"].str() != "include") continue;
    // Nothing is read here, so includes inside the targets are not followed.
    const std::string target = resolve_relative(path, statement["path"].str());
    if (!target.empty() && std::ranges::find(targets, target) == targets.end()) targets.push_back(target);
  }
  return targets;
}

}  // namespace qorvane::workflow::zrn
