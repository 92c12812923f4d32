#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "labs/records.hpp"

/// Prompt Lab: user-approved overlays of the system prompt, kept per project under
/// `.qorvane/prompt-lab/` and compiled into the prompt at every step. Records are the JSON files
/// as stored, so that fields this version does not know survive a rewrite.
namespace qorvane::labs::prompt_lab {

inline constexpr size_t max_patch_chars = 20000;

/// The lab root in force on this thread, absolute with its links resolved.
Path project_root();

/// Binds this thread to another lab root until it ends; an empty root keeps the binding in force.
class ProjectScope : public RootScope {
 public:
  explicit ProjectScope(const std::string& root);
};

using labs::is_safe_id;
using labs::new_id;
using labs::now_iso;

/// Keeps `value` when its one-line JSON text fits `limit` characters; otherwise the newest items of
/// a list, or the tail of the text.
Json bound(const Json& value, size_t limit);

Json ensure_default_profile();
/// Null when absent; without an id, the active branch.
Json read_branch(std::string_view id = {});
Json read_patch(std::string_view id);
Outcome set_active_branch(const std::string& id);
/// The active branch's candidate; empty when none.
std::string active_patch_id();
/// Newest first.
std::vector<Json> list_branches();
std::vector<Json> list_patches();
/// In name order, each with `active`.
std::vector<Json> list_profiles();

Json capture_incident(std::string_view description, const Json& conversation, const Json& agent_state,
                      std::string_view effective_prompt);
/// Null when the branch does not exist.
Json update_branch(const std::string& id, const Json& fields);
Json add_branch_note(const std::string& id, std::string_view text, std::string_view kind = "diagnosis");

/// The messages of the rules that the content breaks, in order.
Strings validate_patch_content(std::string_view content);
/// Throws ValueError.
Json draft_patch(const std::string& branch_id, std::string_view title, std::string_view content,
                 std::string_view rationale, std::string_view diagnosis, const Json& tests);
/// Throws ValueError.
std::string compile_patch(const Json& patch);

Json get_active_profile();
/// The overlays of the project's active profile that this account never activated as they now stand: what came with
/// the project's files. Empty for a project without a lab.
Strings unactivated_overlays();
/// The text of the prompt's overlay slot; "" when nothing is active or anything is wrong.
std::string get_prompt_lab_section(const std::set<std::string>& excluded = {});

/// "passed", "FAILED" or "not run", by the latest test run. A run that tested other contents than the patch holds
/// now is not counted: "not run".
std::string test_state(const Json& patch);
bool latest_test_passed(const Json& patch);
/// Whether the latest run tested the patch's block as it is now. Runs recorded without a digest count as having
/// tested it.
bool latest_run_is_current(const Json& patch);

/// The digest of the patch's compiled block as it stands; empty when it is missing or invalid.
std::string patch_digest(const Json& patch);
struct Preview {
  Outcome shown;       ///< on success, the message is the preview
  std::string digest;  ///< of the block that the preview shows
};
Preview preview_activation(const std::string& id);
/// `approved_digest` is the block's digest as the person was shown it: a patch that has changed since (its record is
/// the project's, which a process of the model's may write) is refused. Empty: as it stands now.
Outcome activate_patch(const std::string& id, bool force = false, const std::string& approved_digest = {});
Outcome disable_patch(const std::string& id);
Outcome create_profile(const std::string& name, const Strings& patch_ids = {});
/// What a profile turns on: each patch's id and the digest of its block as it stands, in the profile's order.
struct ProfilePatch {
  std::string id;
  std::string digest;  ///< empty when the patch is missing or invalid

  bool operator==(const ProfilePatch&) const = default;
};
/// None when there is no such profile.
std::optional<std::vector<ProfilePatch>> profile_patches(const std::string& name);
/// `shown` is what the person was shown that the profile turns on: a profile or patch changed since is refused.
Outcome switch_profile(const std::string& name, const std::optional<std::vector<ProfilePatch>>& shown = std::nullopt);
Outcome rollback();

/// `block_sha256` is the digest of the compiled block that the run tested. Throws ValueError.
Json record_test_result(const std::string& patch_id, bool passed, std::string_view report,
                        const Json& cases = Json::array(), std::string_view block_sha256 = {});
/// Throws ValueError.
std::string build_diagnosis_task(const std::string& branch_id, std::string_view feedback = {});

}  // namespace qorvane::labs::prompt_lab
