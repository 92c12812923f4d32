#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "memory/evidence/item.hpp"
#include "memory/skills/skill_file.hpp"

/// Skills that the agent writes down for itself. Those of a person, of the gateway or with code are
/// never touched. The message of a success is the path of `SKILL.md`; the skill is then unloaded, so
/// that its next load reads the new text.
namespace qorvane::memory {

struct SkillDraft {
  std::string name;
  std::string description;
  std::string body;
  SkillScope scope = SkillScope::project;  ///< or the user's
  /// Citing sources vouches for the skill anew. Without any, the old evidence and status stay.
  Evidence evidence;
};
/// An update keeps the version and the counters.
Outcome write_learned_skill(const SkillDraft& draft);

Outcome mark_skill_stale(const std::string& name, std::string_view reason);
Outcome clear_skill_stale(const std::string& name);
/// The file stays, and leaves the catalogue.
Outcome retire_skill(const std::string& name, std::string_view reason, const std::string& successor = {});
/// Counts one turn for each learned skill among the names, and returns those.
Strings record_outcome(const Strings& names, bool helpful);

/// The project's, then the user's, read from disk.
std::vector<SkillMetadata> learned_skills(bool include_retired = false);

}  // namespace qorvane::memory
