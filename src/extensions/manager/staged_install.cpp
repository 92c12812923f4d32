// Putting a checked package in place: the swap, the stamp, the approval and the load, undone together.

#include "base/clock.hpp"
#include "base/file_hash.hpp"
#include "base/hash.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/folder_swap.hpp"
#include "extensions/manager/manager.hpp"
#include "extensions/manager/places.hpp"
#include "extensions/manifest.hpp"
#include "extensions/package/integrity.hpp"
#include "extensions/package/manifest_rules.hpp"
#include "extensions/setup_marks.hpp"
#include "foundation/version.hpp"
#include "safety/trust_store.hpp"
#include "tui/markup.hpp"

namespace qorvane::extensions {
namespace {

namespace trust = safety::trust;

/// Fails where code that no approval covers would run all the same: a link reaches outside what was hashed,
/// and bytecode stands for source that nobody reviewed. Unmanaged folders are neither hashed nor imported.
Outcome check_reviewable(const Path& staging) {
  Outcome reviewable;
  walk_package(
      staging,
      [&](const Path& entry) {
        if (!reviewable || is_unmanaged_entry(entry)) return;
        const std::string name = package_path(entry, staging);
        if (is_link(entry))
          reviewable = Outcome::failure("Extension packages may not contain symbolic links: " + name);
        else if (ends_with_any(name, {".pyc", ".pyo"}))
          reviewable = Outcome::failure("Extension packages may not ship compiled bytecode: " + name);
      },
      [](const Path& directory) { return !is_unmanaged_entry(directory); });
  return reviewable;
}

/// Everything but compiled caches, which the loader never uses. A link, which only an unmanaged folder may hold,
/// stays a link: its target is never read.
void copy_package(const Path& from, const Path& to) {
  make_dirs(to);
  walk_package(
      from,
      [&](const Path& entry) {
        const Path destination = to / relative_path(entry, from);
        if (entry.filename() == "__pycache__") return;
        if (is_link(entry)) return fs::copy_symlink(entry, destination);
        if (is_dir(entry)) return make_dirs(destination);
        fs::copy_file(entry, destination, fs::copy_options::overwrite_existing);
      },
      [](const Path& directory) { return directory.filename() != "__pycache__"; });
}

/// The integrity of what `copy_package` copies of `directory`, whose caches it leaves behind.
std::string copied_integrity(const Path& directory) {
  Strings lines;
  walk_package(
      directory,
      [&](const Path& entry) {
        if (is_link(entry) || !is_file(entry)) return;
        const auto digest = sha256_file_hex(entry);
        if (!digest) throw OsError(fmt::format("cannot read {}", entry.native()), EIO);
        lines.push_back(fmt::format("{}:{}", package_path(entry, directory), *digest));
      },
      [](const Path& folder) { return folder.filename() != "__pycache__"; });
  return sha256_hex(join(lines, "\n"));
}

std::string install_time() {
  const double now = unix_time();
  const auto micros = static_cast<int64_t>((now - std::floor(now)) * 1e6);
  return fmt::format("{}.{:06d}+00:00", format_utc("%Y-%m-%dT%H:%M:%S", now), micros);
}

void stamp(const Path& target, const StagedInstall& how, const std::string& integrity) {
  best_effort("record the install in the manifest", [&] {
    Json manifest = Json::parse(read_bytes(target / "extension.json"));
    manifest.set("install", Json::object({{"source", how.source_label},
                                          {"installedAt", install_time()},
                                          {"integrity", integrity},
                                          {"trustedBy", how.trusted_by}}));
    write_atomic(target / "extension.json", manifest_text(manifest));
  });
}

std::string author_of(const Json& manifest) {
  const Json& author = manifest["author"];
  return or_default(author.is_object() ? author["name"].text() : author.text(), "unknown");
}

/// Fails with why the package cannot go in.
Outcome check_package(const Path& staging, const Json& manifest) {
  if (const Strings faults = validate_manifest(manifest); !faults.empty())
    return Outcome::failure(validation_message(faults));
  if (is_link(staging / "main.py") || !is_file(staging / "main.py"))
    return Outcome::failure("main.py entrypoint is missing.");
  if (Outcome compatible = check_compatibility(manifest, foundation::VERSION); !compatible) return compatible;
  return check_reviewable(staging);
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
  Json manifest;
  try {
    manifest = Json::parse(read_bytes(staging / "extension.json"));
  } catch (const Error& error) {
    return {.message = fmt::format("Invalid manifest: {}", error.what())};
  }
  if (Outcome package = check_package(staging, manifest); !package) return {.message = std::move(package.message)};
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
  const std::string integrity = compute_integrity(staging);
  const std::string shown = copied_integrity(staging);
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
  try {
    copy_package(staging, target);
  } catch (const std::exception& error) {
    return roll_back(error.what());
  }
  // What is approved is what was shown: a package that changed while the question stood (a folder of the project's,
  // which a process of the model's may write) is not installed.
  std::string copied;
  best_effort("hash the copied package", [&] { copied = copied_integrity(target); });
  if (copied != shown) return roll_back("The package changed after it was shown; nothing was installed.");
  stamp(target, how, integrity);
  trust::trust_extension(trust_status(target));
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
