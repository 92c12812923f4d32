#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "memory/skills/skill_file.hpp"
#include "runtime/tool.hpp"
#include "safety/trust_store.hpp"

/// Skills that bring tools in Python. They run only from the very bytes that the user trusted.
namespace qorvane::memory {

inline constexpr std::string_view skill_trust_kind = "skill";

/// Covers `skill.py`, the manifest, and every other Python file in or below the directory.
safety::trust::ExtensionStatus skill_trust_status(const SkillMetadata& skill);
/// The capabilities listed by the manifest that `status` hashed. Throws ValueError for a bad manifest.
Strings load_skill_manifest(const SkillMetadata& skill, const safety::trust::ExtensionStatus& status);

/// Runs a trusted skill and registers all of its tools, or none. The message of a failure is fit to show.
Outcome start_skill_tools(const SkillMetadata& skill);
/// Withdraws its tools and forgets its module. Returns the number of tools.
int stop_skill_tools(const SkillMetadata& skill);
/// By name.
std::vector<runtime::ToolPtr> registered_tools(const SkillMetadata& skill);

/// Creates the skeleton of such a skill in the user's root. The message of a success is its directory.
Outcome install_template(const std::string& name);

}  // namespace qorvane::memory
