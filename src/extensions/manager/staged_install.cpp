// Putting a checked package in place: the swap, the stamp, the approval and the load, undone together.

#include <algorithm>
#include <utility>

#include "base/clock.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/folder_swap.hpp"
#include "extensions/manager/manager.hpp"
#include "extensions/manager/places.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/held_package.hpp"
#include "extensions/package/integrity.hpp"
#include "extensions/package/manifest_rules.hpp"
#include "extensions/setup_marks.hpp"
#include "foundation/version.hpp"
#include "safety/trust_store.hpp"
#include "tui/markup.hpp"

namespace qorvane::extensions {
namespace {

namespace trust = safety::trust;

constexpr std::string_view manifest_file = "extension.json";
constexpr std::string_view entry_file = "main.py";

/// Whether the path lies in a folder that is neither hashed nor imported, or is one.
bool unmanaged(std::string_view path) {
  return std::ranges::any_of(split(path, "/"), [](const std::string& part) { return is_unmanaged_entry(part); });
}

/// Fails where code that no approval covers would run all the same: a link reaches outside what was hashed,
/// and bytecode stands for source that nobody reviewed. Unmanaged folders are neither hashed nor imported.
Outcome check_reviewable(const HeldPackage& package) {
  for (const HeldEntry& entry : package.entries) {
    if (unmanaged(entry.path)) continue;
    if (entry.kind == HeldEntry::Kind::link)
      return Outcome::failure("Extension packages may not contain symbolic links: " + entry.path);
    if (ends_with_any(entry.path, {".pyc", ".pyo"}))
      return Outcome::failure("Extension packages may not ship compiled bytecode: " + entry.path);
  }
  return Outcome::success();
}

std::string install_time() {
  const double now = unix_time();
  const auto micros = static_cast<int64_t>((now - std::floor(now)) * 1e6);
  return fmt::format("{}.{:06d}+00:00", format_utc("%Y-%m-%dT%H:%M:%S", now), micros);
}

/// The manifest as the install records itself in it.
std::string stamped(Json manifest, const StagedInstall& how, const std::string& integrity) {
  manifest.set("install", Json::object({{"source", how.source_label},
                                        {"installedAt", install_time()},
                                        {"integrity", integrity},
                                        {"trustedBy", how.trusted_by}}));
  return manifest_text(manifest);
}

std::string author_of(const Json& manifest) {
  const Json& author = manifest["author"];
  return or_default(author.is_object() ? author["name"].text() : author.text(), "unknown");
}

/// Fails with why the package cannot go in.
Outcome check_package(const HeldPackage& package, const Json& manifest) {
  if (const Strings faults = validate_manifest(manifest); !faults.empty())
    return Outcome::failure(validation_message(faults));
  if (const HeldEntry* entry = package.find(entry_file); !entry || entry->kind != HeldEntry::Kind::file)
    return Outcome::failure("main.py entrypoint is missing.");
  if (Outcome compatible = check_compatibility(manifest, foundation::VERSION); !compatible) return compatible;
  return check_reviewable(package);
}

}  // namespace

bool ExtensionManager::show_details(const Json& manifest, const std::string& integrity,
                                    const std::string& label) const {
  print(fmt::format("[bold]Extension:[/] {} v{}", tui::escape(manifest["name"].text()),
                    tui::escape(manifest["version"].text())));
  print(fmt::format("[dim]  description : {}[/]",
                    tui::escape(or_default(manifest["description"].text(), "(no description)"))));
  print(fmt::format("[dim]  author       : {}[/]", tui::escape(author_of(manifest))));
  print(fmt::format("[dim]  integrity    : {}[/]", integrity.substr(0, 16)));
  print(fmt::format("[dim]  source       : {}[/]", tui::escape(label)));
  print("[yellow]  This extension will execute Python code with your permissions.[/]");
  return confirm("Install and trust this extension?");
}

InstallResult ExtensionManager::install_staged(const Path& staging, const StagedInstall& how) try {
  if (!is_file(staging / "extension.json")) return {.message = "No extension.json found in the package."};
  return install_package(read_package(staging), how);
} catch (const std::exception& error) {
  return {.message = error.what()};
}

InstallResult ExtensionManager::install_package(HeldPackage package, const StagedInstall& how) try {
  HeldEntry* manifest_entry = package.find(manifest_file);
  if (!manifest_entry || manifest_entry->kind != HeldEntry::Kind::file)
    return {.message = "No extension.json found in the package."};
  Json manifest;
  try {
    manifest = Json::parse(manifest_entry->bytes);
  } catch (const Error& error) {
    return {.message = fmt::format("Invalid manifest: {}", error.what())};
  }
  if (Outcome checked = check_package(package, manifest); !checked) return {.message = std::move(checked.message)};
  const std::string name = manifest["name"].str();
  const std::string version = manifest["version"].text();
  const Path target = install_target(name, how.global);
  if (!how.force && is_file(target / "extension.json")) {
    Json installed;
    best_effort("read the installed manifest", [&] { installed = Json::parse(read_bytes(target / "extension.json")); });
    const std::string current = installed["version"].text();
    if (!current.empty() && compare_extension_versions(version, current) <= 0) {
      return {.message = fmt::format("{} v{} is already installed.\n  Use --force to replace it.", name, current)};
    }
  }
  const std::string integrity = integrity_of(package);
  InstallResult result{.name = name, .version = version, .integrity = integrity, .source = how.source_label};
  if (how.trusted_by == user_confirmed && !show_details(manifest, integrity, how.source_label)) {
    result.message = "Installation cancelled.";
    return result;
  }

  // From here on every change is undone unless the new copy loads, also when this process is stopped or killed
  // (the next start finds the swap's journal). Another copy of the name, such as a project's that shadows the
  // account's, keeps its own approval throughout.
  // Another process installing the same name refuses this one before anything changed here.
  SoleFd lock = lock_install(target);
  const bool was_loaded = runtime_ && runtime_->find(name);
  if (runtime_) runtime_->unload(name);
  FolderSwap swap(target, std::move(lock));
  clear_setup_marks(target);
  const auto roll_back = [&](const std::string& why) {
    if (runtime_) runtime_->unload(name);
    swap.undo();
    if (runtime_ && was_loaded) runtime_->load(name);
    result.message = why;
    return result;
  };
  // What goes in is the package as it was read and shown, never the folder it came from; the manifest is written
  // last, with the install's record in it.
  const std::string record = stamped(manifest, how, integrity);
  try {
    write_package(package, target);
    manifest_entry->bytes = record;
    write_atomic(target / manifest_file, record);
  } catch (const std::exception& error) {
    return roll_back(error.what());
  }
  // The approval is of the bytes that its look read, which must be the package's: the installed folder is the
  // project's too, and a process of the model's may have changed it since it was written.
  const trust::ExtensionStatus approved = trust_status(target);
  if (!approves_package(approved, package, target))
    return roll_back("The package changed after it was shown; nothing was installed.");
  trust::trust_extension(approved);
  if (const Path used = find_extension(name); used != target) {
    return roll_back(fmt::format(
        "Extension failed to load and was rolled back: {} is shadowed by the project's copy at {}, which runs in "
        "its place.",
        name, used.native()));
  }
  if (runtime_) {
    if (const Outcome loaded = runtime_->load(name); !loaded) {
      return roll_back("Extension failed to load and was rolled back: " + loaded.message);
    }
  }
  swap.keep();
  result.ok = true;
  result.message = fmt::format("Installed {} v{} ({}).", name, version, integrity.substr(0, 12));
  return result;
} catch (const std::exception& error) {
  return {.message = error.what()};
}

}  // namespace qorvane::extensions
