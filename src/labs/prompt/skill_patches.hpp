#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

/// Optimiser patches to one file of a user or shipped skill, applied by the user with a backup.
namespace qorvane::labs::prompt_opt {

struct SkillPatchDraft {
  std::string skill_name;
  std::string skill_file = "SKILL.md";
  std::string mode = "append";  ///< or "replace"
  std::string patch;            ///< append mode
  std::string rationale;
  std::string feedback_id;
  std::string old_string;  ///< replace mode
  std::string new_string;
};

/// Throws ValueError for a file outside the skill's directory, or an append patch to code.
Json draft_skill_patch(const SkillPatchDraft& draft);
/// Null when there is none.
Json read_skill_patch(std::string_view id);
std::vector<Json> list_skill_patches();
Outcome apply_skill_patch(std::string_view id, bool force = false);
Outcome discard_skill_patch(std::string_view id);

}  // namespace qorvane::labs::prompt_opt
