#include "memory/skills/catalogue.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "base/lists.hpp"
#include "base/locked.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "memory/directory_witness.hpp"
#include "memory/skills/shipped.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::memory {
namespace {

constexpr Seconds longest_install = 5s;

struct State {
  std::shared_ptr<const SkillCatalogue> catalogue;  ///< null: to be scanned
  DirectoryWitness roots;                           ///< what the catalogue was read under
  std::map<std::string, Path> extension_roots;
  std::optional<Event> installing;
  uint64_t generation = 0;  ///< moves at every invalidation, so that a scan begun before one is not kept
};
Locked<State> shared_state;
/// One scan at a time, so that a reader who comes while another scans waits for its catalogue. It is held apart
/// from the state, which an extension's root changes meanwhile without waiting for the scan.
std::mutex scanning;

void invalidate(State& state) {
  state.catalogue = nullptr;
  ++state.generation;
}

std::vector<Path> roots_of(const Path& project_root, const std::map<std::string, Path>& extension_roots) {
  std::vector<Path> roots{project_root, foundation::skills_dir(), shipped_skills_dir()};
  for (const auto& [owner, root] : extension_roots) roots.push_back(root);
  return roots;
}

/// A skill added, removed or replaced in any root, also by another process, moves that root's time; a SKILL.md
/// edited in place, or replaced inside its folder, moves only its own, so each skill's folder and file are
/// looked at too.
std::vector<Path> watched_paths(const Path& project_root, const std::map<std::string, Path>& extension_roots,
                                const SkillCatalogue& catalogue) {
  std::vector<Path> paths = roots_of(project_root, extension_roots);
  for (const SkillMetadata& skill : catalogue.skills) {
    paths.push_back(skill.dir_path);
    paths.push_back(skill.file());
    if (!skill.real_file.empty() && skill.real_file != skill.file()) paths.push_back(skill.real_file);
  }
  return paths;
}

SkillCatalogue scan_metadata(const Path& project_root, const std::map<std::string, Path>& extension_roots,
                             DirectoryWitness& roots) {
  make_dirs(foundation::skills_dir(), 0700);
  ensure_bundled_skills_installed();
  const DirectoryWitness before(roots_of(project_root, extension_roots));
  SkillCatalogue catalogue{.project_root = project_root};
  const auto absorb = [&](const Path& root, SkillScope scope) {
    for (SkillMetadata& skill : read_skills(root, scope)) {
      if (skill.status == Status::superseded || catalogue.find(skill.name) != nullptr) continue;
      catalogue.skills.push_back(std::move(skill));
    }
  };
  // In the home directory the two are one.
  if (project_root != foundation::skills_dir()) absorb(project_root, SkillScope::project);
  absorb(foundation::skills_dir(), SkillScope::user);
  for (const auto& [owner, root] : extension_roots) absorb(root, SkillScope::extension);
  absorb(shipped_skills_dir(), SkillScope::bundled);
  roots = DirectoryWitness(watched_paths(project_root, extension_roots, catalogue), before);
  return catalogue;
}

}  // namespace

const SkillMetadata* SkillCatalogue::find(std::string_view name) const {
  return find_by(skills, &SkillMetadata::name, name);
}

std::vector<SkillMetadata> SkillCatalogue::by_name() const {
  std::vector<SkillMetadata> sorted = skills;
  std::ranges::sort(sorted, {}, &SkillMetadata::name);
  return sorted;
}

std::vector<SkillMetadata> SkillCatalogue::shown_by_name() const {
  std::vector<SkillMetadata> shown = by_name();
  const ReadAccess access;
  std::erase_if(shown, [&](const SkillMetadata& skill) { return !access.shows(skill.dir_path); });
  return shown;
}

std::shared_ptr<const SkillCatalogue> get_all_metadata() {
  const Path project_root = project_skills_dir();
  const std::lock_guard scan(scanning);
  while (true) {
    std::map<std::string, Path> extension_roots;
    uint64_t generation = 0;
    {
      const auto state = shared_state.lock();
      if (const auto installing = std::exchange(state->installing, std::nullopt)) {
        installing->wait_for(longest_install);
        invalidate(*state);
      }
      if (state->catalogue && state->catalogue->project_root == project_root &&
          DirectoryWitness(watched_paths(project_root, state->extension_roots, *state->catalogue))
              .confirms(state->roots)) {
        return state->catalogue;
      }
      extension_roots = state->extension_roots;
      generation = state->generation;
    }
    DirectoryWitness roots;
    auto catalogue = std::make_shared<const SkillCatalogue>(scan_metadata(project_root, extension_roots, roots));
    const auto state = shared_state.lock();
    if (state->generation != generation) continue;  // invalidated while it was read
    state->catalogue = std::move(catalogue);
    state->roots = std::move(roots);
    return state->catalogue;
  }
}

void invalidate_scan() { invalidate(*shared_state.lock()); }

void note_skill_rewritten(const Path& skill_directory) {
  ::utimensat(AT_FDCWD, skill_directory.parent_path().c_str(), nullptr, 0);  // best effort
}

void invalidate_scan_after(const Event& done) { shared_state.lock()->installing = done; }

Path project_skills_dir() { return foundation::project_file("skills"); }

void register_extension_skill_root(const std::string& owner, const Path& root) {
  const auto state = shared_state.lock();
  state->extension_roots[owner] = root;
  invalidate(*state);
}

void unregister_extension_skill_roots(const std::string& owner) {
  const auto state = shared_state.lock();
  if (state->extension_roots.erase(owner) > 0) invalidate(*state);
}

bool skill_is_available(const SkillMetadata& skill, const ReadAccess& access) {
  return access.allows_real(skill.file().native()) && access.allows_real(skill.real_file.native()) &&
         (skill.requires_tool.empty() || runtime::get_registry().get(skill.requires_tool));
}

}  // namespace qorvane::memory
