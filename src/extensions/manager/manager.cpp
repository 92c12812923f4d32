#include "extensions/manager/manager.hpp"

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/scope.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/manager/places.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/archives.hpp"
#include "extensions/package/manifest_rules.hpp"
#include "extensions/package/scaffold.hpp"
#include "extensions/release/settings.hpp"
#include "extensions/setup_marks.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "safety/trust_store.hpp"
#include "tui/console.hpp"

namespace qorvane::extensions {

namespace trust = safety::trust;

Path install_target(const std::string& name, bool global) {
  return (global ? foundation::global_extensions_dir() : foundation::extensions_dir()) / name;
}

std::optional<Path> installed_directory(const std::string& name) {
  if (!is_extension_name(name)) return std::nullopt;
  const Path found = find_extension(name);
  return is_file(found / "extension.json") ? std::optional(found) : std::nullopt;
}

std::string official_registry_url() {
  static const std::string url =
      env::get("QORVANE_OFFICIAL_EXTENSION_REGISTRY", update_mirror() + "/extensions/official-registry.json");
  return url;
}

std::string community_registry_origin() {
  static const std::string origin = trim_right(env::get("QORVANE_COMMUNITY_EXTENSION_ORIGIN", update_mirror()), "/");
  return origin;
}

ExtensionManager::ExtensionManager(ExtensionRuntime* runtime, ManagerIo io, CommunityScanner scanner)
    : runtime_(runtime), io_(std::move(io)), scanner_(std::move(scanner)) {}

void ExtensionManager::print(const std::string& markup) const {
  if (io_.print) return io_.print(markup);
  tui::console().print(markup);
}

std::optional<std::string> ExtensionManager::ask(const std::string& prompt) const {
  if (!io_.ask) return std::nullopt;
  try {
    return io_.ask(prompt);
  } catch (const Interrupted&) {
    return std::nullopt;
  }
}

bool ExtensionManager::confirm(const std::string& question) const {
  if (io_.confirm) {
    try {
      return io_.confirm(question + " [y/N] ");
    } catch (const Interrupted&) {
      return false;
    }
  }
  const auto answer = ask(question + " [y/N] ");
  return answer && is_one_of(to_lower(trim(*answer)), {"y", "yes"});
}

std::string ExtensionManager::detect_source(const std::string& source) {
  if (source.starts_with("http://") || source.starts_with("https://")) return "url";
  const Path path = expand_user(source);
  if (is_dir(path)) return "local-dir";
  if (is_file(path) && source.ends_with(archive_suffix)) return "local-archive";
  return "marketplace";
}

InstallResult ExtensionManager::install(const std::string& source, bool global, bool force) try {
  const StagedInstall how{.global = global, .force = force};
  const std::string kind = detect_source(source);
  if (kind == "url") return from_url(source, how);
  if (kind == "local-dir") return from_directory(source, how);
  if (kind == "local-archive") return from_archive(source, how);
  if (source.starts_with("@")) return from_community(source, how);
  // A path that leads nowhere is no name in the marketplace.
  if (contains(source, "/") || source.starts_with(".") || source.starts_with("~") || source.ends_with(archive_suffix)) {
    return {.message = fmt::format("No extension folder or {} archive at {}.", archive_suffix, source)};
  }
  return from_official(source, how);
} catch (const std::exception& error) {
  return {.message = error.what()};
}

Removal ExtensionManager::uninstall(const std::string& name) {
  Removal removal;
  if (!is_extension_name(name)) return removal;
  if (runtime_) runtime_->unload(name);
  if (name == organisation_extension) env::unset("QORVANE_POLICY_DIGEST");
  for (const Path& root : {foundation::extensions_dir(), foundation::global_extensions_dir()}) {
    const Path directory = root / name;
    if (!is_dir(directory) || is_link(directory)) continue;
    revoke_copy(directory);
    removal.found = true;
    if (!remove_tree(directory)) {
      removal.failure = fmt::format("Could not delete {}.", directory.native());
    }
  }
  return removal;
}

std::optional<trust::ExtensionStatus> ExtensionManager::trust_view(const std::string& name) const {
  const auto directory = installed_directory(name);
  if (!directory) return std::nullopt;
  return trust_status(*directory);
}

Outcome ExtensionManager::trust(const std::string& name, const trust::ExtensionStatus& shown) {
  const auto directory = installed_directory(name);
  if (!directory) return Outcome::failure(fmt::format("Extension '{}' is not installed.", name));
  if (!is_file(*directory / "main.py")) return Outcome::failure("No main.py in " + directory->native());
  if (shown.key != trust_status(*directory).key)
    return Outcome::failure(fmt::format("Extension '{}' moved after it was shown; nothing was trusted.", name));
  const trust::ExtensionStatus approved = trust::trust_extension(shown);
  clear_setup_marks(*directory);
  return Outcome::success(fmt::format("Trusted {} ({}).", name, approved.sha256.substr(0, 12)));
}

Outcome ExtensionManager::untrust(const std::string& name) {
  const auto directory = installed_directory(name);
  if (!directory || !revoke_copy(*directory)) {
    return Outcome::failure(fmt::format("Extension '{}' was not trusted.", name));
  }
  return Outcome::success(fmt::format("Trust revoked for {}.", name));
}

Path ExtensionManager::pack(const std::string& name, const Path& output) const {
  const auto directory = installed_directory(name);
  if (!directory) throw ValueError(fmt::format("Extension '{}' is not installed.", name));
  const Path archive = output.empty() ? current_dir() / (name + std::string(archive_suffix)) : absolute_path(output);
  make_dirs(archive.parent_path());
  write_package_archive(*directory, archive);
  return archive;
}

Json ExtensionManager::prepare_publication(const std::string& name, const Path& directory) const {
  const auto installed = installed_directory(name);
  if (!installed) throw ValueError(fmt::format("Extension '{}' is not installed.", name));
  const Json manifest = Json::parse(read_bytes(*installed / "extension.json"));
  if (const Strings faults = validate_manifest(manifest, name); !faults.empty()) {
    throw ValueError(validation_message(faults));
  }
  const Path archive = directory / "extension.qext";
  write_publication_archive(*installed, archive);
  const Json record = Json::object({
      {"schemaVersion", 1},
      {"slug", manifest["name"]},
      {"version", manifest["version"]},
      {"artifact", "extension.qext"},
      {"sha256", sha256_hex(read_bytes(archive))},
      {"displayName", or_default(manifest["displayName"].text(), manifest["name"].text())},
      {"summary", manifest["description"].text()},
      {"minCliVersion", manifest["minCliVersion"].text()},
      {"capabilities", manifest["capabilities"].is_array() ? manifest["capabilities"] : Json::array()},
      {"visibility", "public"},
  });
  write_bytes(directory / "publish.json", manifest_text(record) + "\n");
  return record;
}

Json ExtensionManager::publish(const std::string& name, const PublicationStore& store) const {
  const Path staging = make_temp_dir(".qext-publish-");
  const ScopeExit remove([&] { remove_tree(staging); });
  const Json record = prepare_publication(name, staging);
  const std::string folder = "Extensions/" + record["slug"].text();
  store.push_file(staging / "extension.qext", folder + "/extension.qext");
  store.push_file(staging / "publish.json", folder + "/publish.json");
  return store.publish_extension(folder);
}

Path ExtensionManager::create(const std::string& name, const Path& directory, const std::string& description) const {
  return write_scaffold(name, directory.empty() ? current_dir() / name : absolute_path(directory), description);
}

}  // namespace qorvane::extensions
