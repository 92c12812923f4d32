/*
 * Creates, updates and retires `SKILL.md` files written in the agent's name, and keeps their
 * status and counters. A whole draft comes in through `write_learned_skill`, a change to a few
 * fields through `rewrite`. Both check the name, take `rewrite_mutex`, read what is on disk,
 * refuse a skill that was not learned, and end in `save`. That writes the file first and then
 * makes the catalogue and the loader drop what they hold of it. `learned_skills` reads the roots
 * without taking the lock.
 */
#include "memory/skills/learned.hpp"

#include <mutex>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/loader.hpp"

namespace qorvane::memory {
namespace {

constexpr size_t max_body_chars = 20'000;

/// Held from the reading of a skill to its writing, so that no count is lost.
std::mutex rewrite_mutex;

// The name becomes a directory name under a skills root, so this must run before any path is built
// from it: the form admits no slash and no dot. One leading letter or digit plus 1 to 63 more
// characters gives the 2 to 64 of the message: "a1" passes, "a" and "-a1" do not.
void check_name(std::string_view name) {
  static const Regex form("[a-z0-9][a-z0-9-]{1,63}");
  if (!form.full_match(name))
    throw ValueError("skill name must be a lowercase slug, 2-64 chars (letters, digits, hyphen)");
}

// Builds the whole file anew from the fields added here, so a field that has to survive a rewrite
// needs its own line. Empty texts, zero counters and the active status are left out.
std::string format_skill_md(const SkillMetadata& skill, std::string_view body) {
  std::string text = "---\n";
  const auto add = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) text += fmt::format("{}: {}\n", key, value);
  };
  add("name", skill.name);
  add("description", collapse_spaces(skill.description));
  add("version", skill.version);
  add("authored_by", AUTHORED_BY_AGENT);
  add("evidence", skill.evidence);
  if (skill.status != Status::active) add("status", to_string(skill.status));
  // Cut before the spaces are collapsed, so the text written may be shorter than the limit but
  // never longer.
  add("stale_reason", collapse_spaces(first_chars(skill.stale_reason, max_stale_reason_chars)));
  add("superseded_by", collapse_spaces(skill.superseded_by));
  if (skill.helpful != 0) add("helpful", std::to_string(skill.helpful));
  if (skill.harmful != 0) add("harmful", std::to_string(skill.harmful));
  return fmt::format("{}---\n\n{}\n", text, trim_view(body));
}

// The callers hold `rewrite_mutex`. The file must be written before the scan is dropped and the
// skill unloaded, or a reader in between could take up the old text again. The result of
// `unload_skill` is ignored because it also fails for a skill that was simply not loaded.
Outcome save(const SkillMetadata& skill, std::string_view body) {
  write_guarded(skill.file(), format_skill_md(skill, body));
  invalidate_scan();
  note_skill_rewritten(skill.dir_path);
  unload_skill(skill.name);
  return Outcome::success(skill.file());
}

/// What is at the place of a new or updated skill. Throws unless the agent may write there.
SkillMetadata claim_directory(const std::string& name, SkillScope scope) {
  if (scope == SkillScope::project) foundation::ensure_project_dir();
  const Path directory = (scope == SkillScope::project ? project_skills_dir() : foundation::skills_dir()) / name;
  check_rewrite(directory / SKILL_FILE);
  if (entry_exists(directory) && !is_dir(directory))
    throw ValueError(directory.native() + " exists and is not a directory");
  const auto refusal = [&](std::string_view why) { return ValueError(fmt::format("'{}' {}", name, why)); };
  if (is_executable_skill(directory)) {
    throw refusal("is an executable skill; this tool only writes documentation and will not touch it");
  }
  if (path_exists(directory / MANAGED_MARKER))
    throw refusal("is managed externally and would be overwritten on the next sync");
  SkillMetadata skill = SkillMetadata::of(directory, read_skill_file(directory), scope);
  // A directory without a `SKILL.md` passes, which is how a new skill gets through. An existing
  // file must be a learned one.
  if (path_exists(skill.file()) && !skill.learned) {
    throw refusal("was written by a person; pick another name rather than overwriting it");
  }
  return skill;
}

/// A retired skill is not in the catalogue, so the two roots are tried as well.
Path locate(const std::string& name) {
  std::vector<Path> places{project_skills_dir() / name, foundation::skills_dir() / name};
  const auto catalogue = get_all_metadata();
  // Goes in front of the two roots, so the directory that the catalogue lists wins, then the
  // project's, then the user's. A listed directory whose file has gone is passed over by the
  // search below.
  if (const SkillMetadata* listed = catalogue->find(name)) places.insert(places.begin(), listed->dir_path);
  const auto found = std::ranges::find_if(places, [](const Path& place) { return is_file(place / SKILL_FILE); });
  if (found == places.end()) throw ValueError(fmt::format("learned skill '{}' not found", name));
  return *found;
}

// Applies `change` to the metadata as it is on disk now and writes it back with the body it was
// read with. `change` runs under `rewrite_mutex`, so it must not call back into a function here
// that takes that lock.
Outcome rewrite(const std::string& name, const std::function<void(SkillMetadata&)>& change) {
  return attempt([&] {
    check_name(name);
    const std::lock_guard lock(rewrite_mutex);
    const Path directory = locate(name);
    check_rewrite(directory / SKILL_FILE);
    if (is_executable_skill(directory)) {
      return Outcome::failure(fmt::format("'{}' is an executable skill; not editable here", name));
    }
    const SkillFile file = read_skill_file(directory);
    // The scope is given as the project's whichever root the file was found in; `format_skill_md`
    // does not write it.
    SkillMetadata skill = SkillMetadata::of(directory, file, SkillScope::project);
    if (!skill.learned) {
      return Outcome::failure(
          fmt::format("'{}' was installed, not learned — this tool does not edit human-authored skills", name));
    }
    change(skill);
    return save(skill, file.body);
  });
}

}  // namespace

Outcome write_learned_skill(const SkillDraft& draft) {
  return attempt([&] {
    const std::string name = trim(draft.name);
    check_name(name);
    if (is_blank(draft.description)) return Outcome::failure("description is required — it is what routing ranks");
    if (is_blank(draft.body)) return Outcome::failure("body is required");
    // Counts characters, not bytes, and leaves out the surrounding blanks, which are not written
    // either: 20,000 pass, 20,001 do not.
    if (char_count(trim_view(draft.body)) > max_body_chars) {
      return Outcome::failure(fmt::format("body exceeds {} chars", max_body_chars));
    }
    const std::lock_guard lock(rewrite_mutex);
    SkillMetadata skill = claim_directory(name, draft.scope);
    skill.name = name;
    skill.description = draft.description;
    skill.version = or_default(skill.version, "1.0.0");
    // New evidence replaces the old and makes a stale or superseded skill active again.
    if (std::string evidence = format_evidence(draft.evidence); !evidence.empty()) {
      skill.evidence = std::move(evidence);
      skill.status = Status::active;
    }
    if (skill.status != Status::stale) skill.stale_reason.clear();
    return save(skill, draft.body);
  });
}

Outcome mark_skill_stale(const std::string& name, std::string_view reason) {
  return rewrite(name, [&](SkillMetadata& skill) {
    skill.status = Status::stale;
    skill.stale_reason = reason;
  });
}

Outcome clear_skill_stale(const std::string& name) {
  return rewrite(name, [](SkillMetadata& skill) {
    skill.status = Status::active;
    skill.stale_reason.clear();
  });
}

Outcome retire_skill(const std::string& name, std::string_view reason, const std::string& successor) {
  // Compared before anything is read or locked. An empty successor is allowed and leaves
  // `superseded_by` out of the file.
  if (successor == name) return Outcome::failure("a skill cannot supersede itself");
  return rewrite(name, [&](SkillMetadata& skill) {
    skill.status = Status::superseded;
    skill.stale_reason = reason;
    skill.superseded_by = successor;
  });
}

// Each count is a full `rewrite`, so it also unloads the skill. Repeated names are dropped first:
// for "a1", "a1", "b2" the counter of "a1" rises by one. A name whose rewrite fails, because it is
// unknown or not learned, is erased from the answer and does not stop the others.
Strings record_outcome(const Strings& names, bool helpful) {
  Strings counted = unique_items(names);
  std::erase_if(counted, [&](const std::string& name) {
    return !rewrite(name, [&](SkillMetadata& skill) { ++(helpful ? skill.helpful : skill.harmful); });
  });
  return counted;
}

std::vector<SkillMetadata> learned_skills(bool include_retired) {
  std::vector<SkillMetadata> skills;
  // When both roots are the same directory it is read once, as the user's, so that no skill is
  // listed twice.
  if (project_skills_dir() != foundation::skills_dir()) skills = read_skills(project_skills_dir(), SkillScope::project);
  std::ranges::move(read_skills(foundation::skills_dir(), SkillScope::user), std::back_inserter(skills));
  std::erase_if(skills, [&](const SkillMetadata& skill) {
    return !skill.learned || (skill.status == Status::superseded && !include_retired);
  });
  return skills;
}

}  // namespace qorvane::memory
