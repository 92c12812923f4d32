#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "extensions/package/held_package.hpp"
#include "safety/trust_store.hpp"

/// An extension on disk: a directory with `extension.json` and `main.py`.
namespace qorvane::extensions {

/// The organisation's layer. It is looked for in the account's root only, so no project can replace it.
inline constexpr std::string_view organisation_extension = "qorvane-org";

bool is_extension_name(std::string_view name);
/// Folders that belong to tools rather than to the extension: never hashed, never imported.
bool is_unmanaged_entry(const Path& entry);
/// In the project's root, else the account's. When neither has it, the first place looked at.
Path find_extension(const std::string& name);
bool is_installed(const std::string& name);
/// The project's, then the account's, each sorted. Those that the evolution lab owns are left out.
Strings installed_names();

struct Manifest {
  std::string version;
  std::string tool_prefix;  ///< never empty: "extension.<name>." when the manifest names none
  Strings capabilities;
};
/// Checks what loading relies on. Throws ValueError.
Manifest read_manifest(const Path& directory);

/// The files beside `main.py` that an approval covers, sorted.
std::vector<Path> related_trust_paths(const Path& directory);
safety::trust::ExtensionStatus trust_status(const Path& directory);
/// Whether an approval about to be recorded for the copy in `target` is of `package`, the bytes that were shown or
/// verified: the copy's entry file and each file that the approval covers hold the package's bytes, and it covers
/// every file of the package that it would.
bool approves_package(const safety::trust::ExtensionStatus& status, const HeldPackage& package, const Path& target);
/// The approval on record for the copy in `directory` alone, null when there is none. Other copies of the same
/// name, in other projects or the account, keep theirs.
Json copy_approval(const Path& directory);
/// Puts back what `copy_approval` gave; null removes it.
void restore_copy_approval(const Path& directory, const Json& approval);
/// True when the copy had an approval.
bool revoke_copy(const Path& directory);

}  // namespace qorvane::extensions
