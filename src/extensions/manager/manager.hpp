#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "extensions/package/held_package.hpp"
#include "safety/trust_store.hpp"

namespace qorvane::extensions {

class ExtensionRuntime;

/// How the manager talks to the user. Without `ask`, every question is refused.
struct ManagerIo {
  std::function<void(const std::string& markup)> print;
  /// The answer typed, trimmed; no value at the end of the input or after an interrupt.
  std::function<std::optional<std::string>(const std::string& prompt)> ask;
  /// A yes or no; without it, `ask` is asked and only "y" or "yes" agrees.
  std::function<bool(const std::string& prompt)> confirm;
};

/// Reviews an unpacked community package and gives {risk, summary, findings}. Throws when it cannot.
using CommunityScanner = std::function<Json(const HeldPackage& package)>;

struct InstallResult {
  bool ok = false;
  std::string message;
  // Empty when the install stopped before the package was checked.
  std::string name;
  std::string version;
  std::string integrity;
  std::string source;
};

/// How an install was earned, as the installed manifest records it.
inline constexpr std::string_view user_confirmed = "user-confirm";
inline constexpr std::string_view community_reviewed = "community-ai-confirm";

/// What puts a package in place once it lies unpacked somewhere.
struct StagedInstall {
  std::string trusted_by{user_confirmed};  ///< the user is asked first only for "user-confirm"
  std::string source_label;
  bool global = false;  ///< into the account's root instead of the project's
  bool force = false;   ///< also over a copy of the same or a later version
};

/// Where a publication goes: the account's shared storage, which lies above this area.
struct PublicationStore {
  /// Uploads a local file to a remote path and gives its size. Throws with a text to show.
  std::function<int64_t(const Path& local, const std::string& remote)> push_file;
  /// Publishes the uploaded folder and gives the service's answer. Throws with a text to show.
  std::function<Json(const std::string& folder)> publish_extension;
};

/// What removing found.
struct Removal {
  bool found = false;   ///< a directory of that name was there
  std::string failure;  ///< why one could not be deleted; empty when all went
};

/// Puts extensions on disk and takes them off again, on the calling thread. An install changes nothing
/// until the user has agreed; then the earlier copy is set aside, and brought back with its approval and
/// loaded again whenever the new one does not load. Other areas install and roll back through it too.
class ExtensionManager {
 public:
  /// Without a runtime nothing is loaded or unloaded.
  explicit ExtensionManager(ExtensionRuntime* runtime = nullptr, ManagerIo io = {}, CommunityScanner scanner = {});

  /// "url", "local-dir", "local-archive" or "marketplace".
  static std::string detect_source(const std::string& source);

  /// From a directory, a `.qext`, a URL, "@author/slug" or an official name. Never throws.
  InstallResult install(const std::string& source, bool global = false, bool force = false);
  /// Checks, asks as the tier requires, swaps, stamps, approves and loads. Never throws.
  InstallResult install_staged(const Path& staging, const StagedInstall& how);
  /// The same for a package already read: what is shown, approved and installed are its bytes.
  InstallResult install_package(HeldPackage package, const StagedInstall& how);

  Removal uninstall(const std::string& name);
  /// Project ones first, each root sorted. {name, scope, version, description, trusted, source, trusted_by, path}.
  std::vector<Json> list_installed() const;
  /// Throws ValueError for an unknown source, and whatever fetching the registries throws.
  std::vector<Json> list_available(const std::string& source = "all", const std::string& query = "") const;

  /// The installed copy's files as one read found them, for a question to show; none when it is not installed.
  std::optional<safety::trust::ExtensionStatus> trust_view(const std::string& name) const;
  /// Approves the files as `shown` read them, not as they may be by now: a copy changed since stays unapproved.
  Outcome trust(const std::string& name, const safety::trust::ExtensionStatus& shown);
  Outcome untrust(const std::string& name);
  /// What trusting would expose; nothing when it is not installed or cannot be read.
  std::optional<Json> disclosure(const std::string& name) const;
  /// {manifest, directory, integrity, trust, files}; nothing when it is not installed.
  std::optional<Json> info(const std::string& name) const;

  /// Writes a `.qext` of the installed copy and returns its path. Throws.
  Path pack(const std::string& name, const Path& output = {}) const;
  /// Writes the publication archive `extension.qext` and its record `publish.json` into `directory`.
  /// Throws ValueError for a manifest that may not be published.
  Json prepare_publication(const std::string& name, const Path& directory) const;
  /// Uploads the publication archive and record into "Extensions/<name>" and publishes that folder; gives the
  /// service's answer. Throws.
  Json publish(const std::string& name, const PublicationStore& store) const;
  /// Writes a new extension's files and returns their directory. Throws.
  Path create(const std::string& name, const Path& directory = {}, const std::string& description = "") const;

 private:
  InstallResult from_directory(const std::string& source, const StagedInstall& how);
  InstallResult from_archive(const std::string& source, const StagedInstall& how);
  InstallResult from_url(const std::string& url, const StagedInstall& how);
  InstallResult from_community(const std::string& identifier, const StagedInstall& how);
  InstallResult from_official(const std::string& identifier, const StagedInstall& how);
  /// Reads the archive's package into memory, never into a folder that another process could change before it is
  /// read, and installs those bytes once `check` has judged them.
  InstallResult unpack_and_install(std::string_view data, const StagedInstall& how,
                                   const std::function<void(const HeldPackage& package)>& check = {});

  bool confirm(const std::string& question) const;
  void print(const std::string& markup) const;
  std::optional<std::string> ask(const std::string& prompt) const;
  bool show_details(const Json& manifest, const std::string& integrity, const std::string& label) const;
  void show_review(const std::string& identifier, const std::string& version, const std::string& digest,
                   const Json& review) const;

  ExtensionRuntime* runtime_;
  ManagerIo io_;
  CommunityScanner scanner_;
};

/// The registries' addresses, read once.
std::string official_registry_url();
std::string community_registry_origin();

}  // namespace qorvane::extensions
