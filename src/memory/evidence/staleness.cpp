#include "memory/evidence/staleness.hpp"

#include "memory/memories/lifecycle.hpp"
#include "memory/memories/store.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/learned.hpp"

namespace qorvane::memory {
namespace {

/// What differs from the recorded fingerprints; empty when nothing does.
std::string drift(const Evidence& evidence) {
  Strings reasons;
  for (const EvidenceItem& item : evidence) {
    const std::string now = content_hash(item.path);
    if (now == item.sha) continue;
    const std::string file = item.path.filename();
    reasons.push_back(now.empty() ? file + " was deleted or is unreadable"
                                  : fmt::format("{} changed ({} → {})", file, item.sha, now));
  }
  return join(reasons, "; ");
}

/// Links are followed, since a file may be cited by one of its names and edited by another.
std::string drift_of_file(Evidence evidence, const Path& real_file) {
  std::erase_if(evidence,
                [&](const EvidenceItem& item) { return item.path != real_file && real_path(item.path) != real_file; });
  return drift(evidence);
}

bool is_restored(const Evidence& evidence) { return !evidence.empty() && drift(evidence).empty(); }

}  // namespace

Strings propagate(const Path& changed) {
  const Path file = real_path(changed);
  Strings flagged;
  const auto store = visible_memories();
  for (const MemoryEntry& entry : store->entries) {
    if (entry.status == Status::stale) continue;
    const std::string reason = drift_of_file(entry.evidence, file);
    if (!reason.empty() && mark_stale(entry.name, reason)) flagged.push_back(entry.name);
  }
  // The catalogue holds the learned skills in force, kept fresh by a look at each root: this runs after every write.
  const auto catalogue = get_all_metadata();
  for (const SkillMetadata& skill : catalogue->skills) {
    const bool ours = skill.scope == SkillScope::project || skill.scope == SkillScope::user;
    if (!ours || !skill.learned || skill.status == Status::stale) continue;
    const std::string reason = drift_of_file(parse_evidence(skill.evidence), file);
    if (!reason.empty() && mark_skill_stale(skill.name, reason)) flagged.push_back(skill.name);
  }
  return flagged;
}

Strings reconcile() {
  Strings cleared;
  for (const MemoryEntry& entry : list_stale()) {
    if (is_restored(entry.evidence) && clear_stale(entry.name)) cleared.push_back(entry.name);
  }
  for (const SkillMetadata& skill : learned_skills()) {
    if (skill.status == Status::stale && is_restored(parse_evidence(skill.evidence)) && clear_skill_stale(skill.name)) {
      cleared.push_back(skill.name);
    }
  }
  return cleared;
}

}  // namespace qorvane::memory
