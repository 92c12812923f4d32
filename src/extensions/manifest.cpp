/*
 * Finds extension copies in the project's and the account's roots, validates their manifests and
 * links approvals to the files they cover. Lookups go through `find_extension`, which reads the
 * disk afresh and decides which of two same-named copies counts. For approvals, `trust_status`
 * hands the entry file and the sorted list from `related_trust_paths` to the trust store, and
 * `approves_package` compares the resulting status with the package's bytes before an installer
 * records it.
 */
#include "extensions/manifest.hpp"

#include "base/json.hpp"
#include "base/regex.hpp"
#include "extensions/package/integrity.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"

namespace qorvane::extensions {
namespace {

constexpr const char* manifest_file = "extension.json";
constexpr const char* entry_file = "main.py";
constexpr std::string_view trust_kind = "runtime";

void collect_files(const Path& directory, std::vector<Path>& files) {
  for (const Path& entry : list_dir(directory)) {
    // Links are dropped before the directory test, so the walk cannot leave the extension or loop.
    // The filters here must agree with the count in `approves_package`.
    if (is_link(entry) || is_unmanaged_entry(entry)) continue;
    if (is_dir(entry)) collect_files(entry, files);
    if (is_file(entry) && !is_one_of(entry.extension().native(), {".pyc", ".pyo"})) files.push_back(entry);
  }
}

Json parse_manifest(const Path& directory) try {
  return Json::parse(read_bytes(directory / manifest_file));
} catch (const Error& error) {
  throw ValueError(fmt::format("invalid extension manifest: {}", error.what()));
}

bool is_lab_owned(const Path& directory) {
  Json manifest;
  // An unreadable manifest leaves `manifest` null, which counts as not lab-owned, so
  // `installed_names` still lists that copy.
  best_effort("read an extension manifest", [&] { manifest = parse_manifest(directory); });
  return manifest["install"]["trustedBy"] == "evolution-lab";
}

}  // namespace

// Looks at the last component only; callers holding a longer path must split it and test the
// parts.
bool is_unmanaged_entry(const Path& entry) {
  return is_one_of(entry.filename().native(),
                   {".git", ".auth", ".venv", ".qorvane", "venv", "__pycache__", "node_modules"});
}

// Allows 1 to 64 characters without dots or slashes, so a valid name joined to a root is a direct
// child of it.
bool is_extension_name(std::string_view name) {
  static const Regex rule("[A-Za-z0-9][A-Za-z0-9_-]{0,63}");
  return rule.full_match(name).has_value();
}

Path find_extension(const std::string& name) {
  Path in_account = foundation::global_extensions_dir() / name;
  if (name == organisation_extension) return in_account;
  const Path in_project = foundation::extensions_dir() / name;
  // The account's copy is chosen only when it has a manifest and the project's has none.
  return is_file(in_project / manifest_file) || !is_file(in_account / manifest_file) ? in_project : in_account;
}

bool is_installed(const std::string& name) { return is_file(find_extension(name) / manifest_file); }

Strings installed_names() {
  Strings names;
  for (const Path& root : {foundation::extensions_dir(), foundation::global_extensions_dir()}) {
    for (const Path& directory : list_dir(root)) {
      const std::string name = directory.filename();
      // Comparing with `find_extension` drops an account copy shadowed by the project's, and a
      // project folder using the organisation's name. `is_installed` is still needed, because a
      // project folder without a manifest can be the fallback path.
      const bool counts = is_extension_name(name) && find_extension(name) == directory && is_installed(name);
      if (counts && !is_lab_owned(directory)) names.push_back(name);
    }
  }
  return unique_items(names);
}

Manifest read_manifest(const Path& directory) {
  const Json fields = parse_manifest(directory);
  const std::string& name = fields["name"].str();
  const bool known_schema = fields["schemaVersion"] == 1 || fields["schemaVersion"] == 2;
  // `entrypoint` may be absent, but when present it must be "main.py".
  if (!known_schema || !is_extension_name(name) || (fields.has("entrypoint") && fields["entrypoint"] != entry_file)) {
    throw ValueError("extension manifest fields are invalid");
  }
  if (name != directory.filename()) throw ValueError("manifest name must match extension directory");

  // One to sixteen characters and a final dot: "org." passes, "Org." and "org" do not.
  static const Regex prefix_rule(R"([a-z][a-z0-9_]{0,15}\.)");
  const Json& prefix = fields["toolPrefix"];
  if (!prefix.is_null() && !prefix_rule.full_match(prefix.str())) {
    throw ValueError("toolPrefix must look like 'org.' — lower-case, dot-terminated");
  }
  if (is_link(directory / entry_file) || !is_file(directory / entry_file)) {
    throw ValueError("missing main.py entrypoint");
  }
  return {.version = or_default(fields["version"].text(), "0.0.0"),
          .tool_prefix = prefix.str_or(fmt::format("extension.{}.", name)),
          .capabilities = fields["capabilities"].strings()};
}

std::vector<Path> related_trust_paths(const Path& directory) {
  std::vector<Path> files;
  collect_files(directory, files);
  // The entry file is passed to the trust store separately, so it must not appear among the
  // related files too.
  std::erase(files, directory / entry_file);
  std::ranges::sort(files, {}, &Path::native);
  return files;
}

bool approves_package(const safety::trust::ExtensionStatus& status, const HeldPackage& package, const Path& target) {
  const auto unmanaged = [](std::string_view path) {
    return std::ranges::any_of(split(path, "/"), [](const std::string& part) { return is_unmanaged_entry(part); });
  };
  const HeldEntry* entry = package.find(entry_file);
  if (status.sha256.empty() || !entry || status.source != entry->bytes) return false;
  const Path root = real_path(target);
  for (const auto& [path, source] : status.related_sources) {
    const HeldEntry* shown = package.find(package_path(path, root));
    if (!shown || shown->kind != HeldEntry::Kind::file || shown->bytes != source) return false;
  }
  // The loop above cannot notice a file that vanished from disk; this count does. With main.py,
  // extension.json and util.py in the package, two are covered; if util.py is gone, the status
  // holds one and the answer is false. The manifest is compared as well, so `install_package` puts
  // the stamped text into the package first.
  const auto covered = std::ranges::count_if(package.entries, [&](const HeldEntry& held) {
    return held.kind == HeldEntry::Kind::file && held.path != entry_file && !unmanaged(held.path) &&
           !ends_with_any(held.path, {".pyc", ".pyo"});
  });
  return std::cmp_equal(covered, status.related_sources.size());
}

safety::trust::ExtensionStatus trust_status(const Path& directory) {
  return safety::trust::extension_status(trust_kind, directory.filename().native(), directory / entry_file,
                                         related_trust_paths(directory));
}

Json copy_approval(const Path& directory) {
  return safety::trust::extension_approval(trust_kind, directory.filename().native(), directory / entry_file);
}

// Must be given the directory that `copy_approval` read, because folder name and entry path are
// what address the record.
void restore_copy_approval(const Path& directory, const Json& approval) {
  safety::trust::restore_extension(trust_kind, directory.filename().native(), approval, directory / entry_file);
}

bool revoke_copy(const Path& directory) {
  return safety::trust::revoke_extension(trust_kind, directory.filename().native(), directory / entry_file);
}

}  // namespace qorvane::extensions
