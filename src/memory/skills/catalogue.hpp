#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.hpp"
#include "memory/guarded_files.hpp"
#include "memory/skills/skill_file.hpp"

/// Which skills there are. Only front matter is kept, and no skill's code runs. Thread-safe.
namespace qorvane::memory {

/// One skill for each name: the project's first, then the user's, the extensions' and the shipped.
struct SkillCatalogue {
  Path project_root;  ///< that it was scanned for
  std::vector<SkillMetadata> skills;

  /// Null when unknown.
  const SkillMetadata* find(std::string_view name) const;
  std::vector<SkillMetadata> by_name() const;
  /// By name, without the skills whose folders the private-file rules hide: what an agent may be shown. One that is
  /// only unreadable stays, by its name.
  std::vector<SkillMetadata> shown_by_name() const;
};

/// Scanned again after an invalidation or a change of directory. Each scan first seeds the shipped
/// skills. Throws OsError when the user's root cannot be created.
std::shared_ptr<const SkillCatalogue> get_all_metadata();
void invalidate_scan();
/// After a skill's files were rewritten in place: moves its root's time, so that other processes scan again.
void note_skill_rewritten(const Path& skill_directory);
/// The next reader waits a few seconds at most for `done`, and then scans: for skills installed in the background.
void invalidate_scan_after(const Event& done);

Path project_skills_dir();
void register_extension_skill_root(const std::string& owner, const Path& root);
void unregister_extension_skill_roots(const std::string& owner);

/// Whether a prompt may offer it: its instructions are readable and the tool it needs is there.
bool skill_is_available(const SkillMetadata& skill, const ReadAccess& access = {});

}  // namespace qorvane::memory
