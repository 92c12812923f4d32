#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

/// Updates the program from its release mirror: a binary install gets its executable, `data/` and Python host
/// whole from the platform's tarball; a source install gets only its changed files, from the source bundle.
namespace qorvane::extensions::update {

/// Prints one styled line.
using Log = std::function<void(const std::string& markup)>;

std::string update_channel();
/// "latest", "v1.7.4" for "1.7.4", or the channel as it is.
std::string channel_directory(const std::string& channel);
std::string asset_url(const std::string& asset, const std::string& channel = update_channel());
std::string manifest_url();
/// Whether a mirror other than the build's placeholder is set.
bool has_mirror();

/// Whether the remote version ranks above the local one. Final releases rank above their pre-releases.
bool is_newer(const std::string& remote, const std::string& local);

struct Installation {
  bool binary = true;
  Path executable;   ///< the running executable, as it was at start-up
  Path prefix;       ///< holds bin/, share/qorvane and lib/qorvane
  Path source_root;  ///< for a source install: the checkout that `data/` belongs to
  bool checkout = false;
  bool writable = true;  ///< whether this user may write beside the executable
};
Installation installation();

/// The newer remote version, for the notice at start-up. Never throws and never waits past `timeout`.
std::optional<std::string> check_update_available(Seconds timeout);
/// Throws Error, ValueError or the HTTP client's error.
Json fetch_manifest();

/// The manifest's files that differ in the source install, in manifest order, with their digests.
std::vector<std::pair<std::string, std::string>> plan_changed_files(const Json& manifest, const Path& root);
bool apply_source_update(const Json& manifest, const std::vector<std::pair<std::string, std::string>>& changed,
                         const Path& root, const Log& log, bool allow_checkout);
/// The replaced executable; nothing after a failure that it has logged. A kill at any point of the exchange is
/// undone or finished by `recover_interrupted_update` at the next start.
std::optional<Path> apply_frozen_update(const Installation& installed, const Log& log);
/// Finishes or undoes an exchange of the program's files that a killed update left under `prefix`, so that the
/// executable and its data belong together again. Cheap when there is none: one look at the journal. Never throws.
void recover_interrupted_update(const Path& prefix);
/// The same for this installation: its prefix, and for a source install the checkout too, whose files a source
/// update exchanges with a journal of the same kind.
void recover_interrupted_updates();

/// Not empty, no backslash, not absolute, no component that is empty, "." or "..".
bool is_safe_relative(std::string_view name);

}  // namespace qorvane::extensions::update
