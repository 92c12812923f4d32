// What is installed, what the registries offer, and what trusting one would expose.

#include <set>

#include "base/regex.hpp"
#include "extensions/manager/manager.hpp"
#include "extensions/manager/places.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/downloads.hpp"
#include "extensions/package/integrity.hpp"
#include "extensions/package/manifest_rules.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"

namespace qorvane::extensions {
namespace {

std::optional<Json> read_installed_manifest(const Path& directory) {
  const auto text = try_read_bytes(directory / "extension.json");
  const auto manifest = text ? Json::try_parse(*text) : std::nullopt;
  return manifest && manifest->is_object() ? manifest : std::nullopt;
}

Json listed(const Path& directory, std::string_view scope) {
  const auto manifest = read_installed_manifest(directory);
  if (!manifest) {
    return Json::object({{"name", directory.filename().native()},
                         {"scope", scope},
                         {"version", ""},
                         {"description", "(invalid manifest)"},
                         {"trusted", false},
                         {"source", "unknown"}});
  }
  bool trusted = false;
  best_effort("read an extension's trust", [&] { trusted = trust_status(directory).trusted; });
  const Json& install = (*manifest)["install"];
  return Json::object({{"name", or_default((*manifest)["name"].text(), directory.filename().native())},
                       {"scope", scope},
                       {"version", (*manifest)["version"].text()},
                       {"description", (*manifest)["description"].text()},
                       {"trusted", trusted},
                       {"source", shown_source(or_default(install["source"].text(), "unknown"))},
                       {"trusted_by", install["trustedBy"].text()},
                       {"path", directory.native()}});
}

std::vector<Json> official_entries() {
  std::vector<Json> entries;
  const Json document = fetch_registry_json(official_registry_url());
  for (const Json& entry : document["extensions"].items()) {
    const std::string id = entry["id"].text();
    if (!entry.is_object() || !id.starts_with("qorvane/")) continue;
    entries.push_back(Json::object({{"id", id},
                                    {"name", or_default(entry["name"].text(), split_once(id, "/").second)},
                                    {"version", entry["version"].text()},
                                    {"description", entry["description"].text()},
                                    {"source", "official"}}));
  }
  return entries;
}

std::vector<Json> community_entries() {
  static const Regex id_rule(R"(@[a-z0-9][a-z0-9-]{1,38}[a-z0-9]/[a-z0-9][a-z0-9-]{0,62}[a-z0-9])");
  const Json document = fetch_registry_json(community_registry_origin() + "/api/extensions/community?limit=200");
  std::vector<std::string> order;
  std::map<std::string, Json> newest;
  for (const Json& entry : document["extensions"].items()) {
    const std::string id = entry["id"].text();
    if (!entry.is_object() || !id_rule.full_match(id)) continue;
    const auto found = newest.find(id);
    if (found == newest.end()) order.push_back(id);
    if (found == newest.end() || entry["publishedAt"].as_double(0) > found->second["publishedAt"].as_double(0)) {
      newest[id] = entry;
    }
  }
  std::vector<Json> entries;
  for (const std::string& id : order) {
    const Json& entry = newest[id];
    const Json& manifest = entry["manifest"];
    const std::string name =
        or_default(manifest["displayName"].text(), or_default(entry["slug"].text(), split_once(id, "/").second));
    entries.push_back(
        Json::object({{"id", id},
                      {"name", name},
                      {"version", entry["version"].text()},
                      {"description", or_default(manifest["summary"].text(), manifest["description"].text())},
                      {"source", "community"}}));
  }
  return entries;
}

/// The text after "description:" on the first line that begins with it.
std::string skill_description(const Path& file) {
  for (const std::string& line : split_lines(read_text(file).value_or(""))) {
    if (line.starts_with("description:")) return trim(line.substr(12));
  }
  return "";
}

}  // namespace

std::vector<Json> ExtensionManager::list_installed() const {
  std::vector<Json> installed;
  for (const auto& [root, scope] :
       {std::pair{foundation::extensions_dir(), "project"}, std::pair{foundation::global_extensions_dir(), "global"}}) {
    // As loading does: staging and backup folders, hidden by their names, are never installed ones.
    for (const Path& directory : list_dir(root)) {
      if (is_extension_name(directory.filename().native()) && is_dir(directory) &&
          is_file(directory / "extension.json")) {
        installed.push_back(listed(directory, scope));
      }
    }
  }
  return installed;
}

std::vector<Json> ExtensionManager::list_available(const std::string& source, const std::string& query) const {
  const std::string wanted = to_lower(trim(source));
  if (!is_one_of(wanted, {"all", "official", "community"})) {
    throw ValueError("Source must be all, official, or community.");
  }
  std::vector<Json> entries;
  if (wanted != "community") entries = official_entries();
  if (wanted != "official") std::ranges::move(community_entries(), std::back_inserter(entries));
  if (!trim(query).empty()) {
    const std::string folded = case_fold(trim(query));
    std::erase_if(entries, [&](const Json& entry) {
      const std::string haystack = join(Strings{entry["id"].text(), entry["name"].text(), entry["description"].text(),
                                                entry["version"].text(), entry["source"].text()},
                                        " ");
      return !contains(case_fold(haystack), folded);
    });
  }
  std::ranges::sort(entries, [](const Json& left, const Json& right) {
    const auto key = [](const Json& entry) {
      return std::pair{entry["source"] != "official", case_fold(entry["id"].text())};
    };
    if (key(left) != key(right)) return key(left) < key(right);
    return compare_extension_versions(left["version"].text(), right["version"].text()) < 0;
  });
  return entries;
}

std::optional<Json> ExtensionManager::disclosure(const std::string& name) const {
  const auto directory = installed_directory(name);
  const auto manifest = directory ? read_installed_manifest(*directory) : std::nullopt;
  if (!manifest) return std::nullopt;
  Json skills = Json::array();
  for (const Path& skill : list_dir(*directory / "skills")) {
    if (!is_file(skill / "SKILL.md")) continue;
    skills.push_back(
        Json::object({{"name", skill.filename().native()}, {"description", skill_description(skill / "SKILL.md")}}));
  }
  const std::string namespace_ =
      or_default((*manifest)["toolPrefix"].text(), fmt::format("extension.{}.", directory->filename().native()));
  return Json::object({{"name", (*manifest)["name"].text()},
                       {"version", (*manifest)["version"].text()},
                       {"description", (*manifest)["description"].text()},
                       {"publisher", (*manifest)["publisher"].text()},
                       {"capabilities", Json((*manifest)["capabilities"].strings())},
                       {"tool_namespace", namespace_},
                       {"skills", skills},
                       {"path", directory->native()},
                       {"files", static_cast<int64_t>(related_trust_paths(*directory).size() + 1)}});
}

std::optional<Json> ExtensionManager::info(const std::string& name) const {
  const auto directory = installed_directory(name);
  if (!directory) return std::nullopt;
  const Json manifest = Json::parse(read_bytes(*directory / "extension.json"));
  Strings files;
  walk_package(*directory, [&](const Path& entry) {
    if (is_file(entry)) files.push_back(entry.filename().native());
  });
  std::ranges::sort(files);
  const auto status = trust_status(*directory);
  return Json::object({{"manifest", manifest},
                       {"directory", directory->native()},
                       {"integrity", compute_integrity(*directory)},
                       {"trust", Json::object({{"trusted", status.trusted}, {"reason", status.reason}})},
                       {"files", Json(files)}});
}

}  // namespace qorvane::extensions
