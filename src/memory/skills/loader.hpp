#pragma once

#include <optional>
#include <string>

#include "base/text.hpp"
#include "memory/skills/result.hpp"

/// Which skills are in force. A skill loaded by one agent is loaded for all, until it is unloaded or
/// the process ends. Thread-safe; every message is fit to show.
namespace qorvane::memory {

/// Puts its instructions into the prompt and registers its tools.
Outcome load_skill(const std::string& name);
Outcome unload_skill(const std::string& name);
SkillResults unload_all_skills();
/// In the order of their first loading.
Strings loaded_skill_names();

/// Scans the catalogue and reports what it holds. Loads nothing.
SkillResults load_all();
/// Unloads everything, then does the same.
SkillResults reload_all();

struct ActivatedSkills {
  std::string text;  ///< never cut
  Strings names;     ///< of those that have a part in it
};
ActivatedSkills get_activated_skills_context();

/// A document of the skill's `references` directory, for its tools; by plain file name only.
std::optional<std::string> load_reference(const std::string& skill, const std::string& filename);

}  // namespace qorvane::memory
