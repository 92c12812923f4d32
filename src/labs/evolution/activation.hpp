#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qorvane::extensions {
class ExtensionRuntime;
}

/// Puts Evolution Lab candidates into effect and takes them out again. Extensions install through the
/// extension manager, which sets the old copy aside and brings it back, approval and all, when the new
/// one does not load. What was approved before an activation is remembered in the account, never in
/// the project, so a project's own history or backups can make nothing run that this account did not
/// approve.
namespace qorvane::labs::evolution {

/// The manifest's `install.trustedBy` of an extension the lab owns.
inline constexpr std::string_view lab_tier = "evolution-lab";

/// Without a runtime nothing is loaded or unloaded. `approved_digest` is the candidate's digest as the person was
/// shown it: a candidate that has changed since (its file is the project's, which a process of the model's may
/// write) is refused, since what is installed is approved as it stands. Empty: as it stands now.
Outcome activate_candidate(const std::string& id, extensions::ExtensionRuntime* runtime, bool force = false,
                           bool record_history = true, const std::string& approved_digest = {});
/// What a profile activates for one extension: the candidate and its digest as it stands.
struct ProfileCandidate {
  std::string extension;
  std::string candidate_id;
  std::string digest;  ///< empty when the candidate is missing

  bool operator==(const ProfileCandidate&) const = default;
};
/// The profile's candidates in its order; none when there is no such profile.
std::optional<std::vector<ProfileCandidate>> profile_candidates(const std::string& name);
/// `shown` is what the person was shown that the profile activates: a profile or candidate that has changed since
/// (both are the project's files) is refused. None: as it stands now.
Outcome switch_profile(const std::string& name, extensions::ExtensionRuntime* runtime,
                       const std::optional<std::vector<ProfileCandidate>>& shown = std::nullopt);
Outcome disable_extension(const std::string& name, extensions::ExtensionRuntime* runtime);
/// Undoes the newest change not undone yet.
Outcome rollback(extensions::ExtensionRuntime* runtime);

struct LoadRow {
  std::string name;
  Outcome outcome;
};
/// Loads the active profile's extensions, in name order.
std::vector<LoadRow> load_active_extensions(extensions::ExtensionRuntime& runtime);
/// Marks active candidates whose live files changed behind the lab's back.
void reconcile_workspace();

}  // namespace qorvane::labs::evolution
