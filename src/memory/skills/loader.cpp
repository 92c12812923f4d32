/*
 * Keeps the table of skills that have been loaded and makes the prompt text from it. `load_skill`
 * finds the skill in the catalogue, checks that it may be loaded, and lets `activate` read its
 * text, start its tools and store the result; `unload_skill` replaces the entry with an empty one.
 * Changes run one at a time under `change_mutex`, which is taken before the table's lock, never
 * after it. `get_activated_skills_context` reuses its last text until `table_changes` or the
 * access rules differ.
 */
#include "memory/skills/loader.hpp"

#include <mutex>

#include "base/locked.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/executable.hpp"

namespace qorvane::memory {
namespace {

/// An entry outlives its unloading, and so keeps its place in the prompt.
struct SkillState {
  SkillMetadata metadata;
  std::string body;
  bool loaded = false;
  std::map<std::string, std::string> references;
};
using Table = std::vector<SkillState>;

Locked<Table> skill_table;
/// Moved with every change of the table, under its lock.
uint64_t table_changes = 0;
/// Held through a whole load or unload. The table's own lock is never held while Python runs.
std::mutex change_mutex;

// The caller must hold the table's lock for as long as it uses the pointer, which points into the
// vector and is void once an entry is added.
SkillState* find_state(Table& table, std::string_view name) {
  const auto found = std::ranges::find_if(table, [&](const SkillState& state) { return state.metadata.name == name; });
  return found == table.end() ? nullptr : &*found;
}

// Replaces an entry of the same name where it stands, so the order of first loading is kept. The
// counter must move under the same lock, or the cached prompt text could pass for current.
void store_state(SkillState state) {
  const auto table = skill_table.lock();
  ++table_changes;
  if (SkillState* known = find_state(*table, state.metadata.name)) {
    *known = std::move(state);
  } else {
    table->push_back(std::move(state));
  }
}

// Gives a copy, so that the caller can go on to start or stop tools after the table's lock is
// released.
std::optional<SkillMetadata> loaded_metadata(std::string_view name) {
  const auto table = skill_table.lock();
  const SkillState* state = find_state(*table, name);
  return state != nullptr && state->loaded ? std::optional(state->metadata) : std::nullopt;
}

std::map<std::string, std::string> read_references(const SkillMetadata& skill) {
  std::map<std::string, std::string> references;
  for (const Path& file : list_dir(skill.dir_path / SKILL_REFERENCES)) {
    if (!is_one_of(file.extension().native(), {".md", ".txt", ".json", ".yaml"})) continue;
    // A file that cannot be read is left out and does not make the load fail.
    if (auto text = read_guarded(file)) references[file.filename()] = std::move(*text);
  }
  return references;
}

Outcome check_loadable(const SkillMetadata& skill) {
  if (!may_read(skill.file())) return Outcome::failure("Skill blocked by private file permissions.");
  if (is_executable_skill(skill.dir_path) && !safety::private_files::check_native_execution()) {
    return Outcome::failure("Executable skills need an isolated runtime while private files are enabled.");
  }
  if (!is_dir(skill.dir_path))
    return Outcome::failure(fmt::format("skill dir '{}' not found", skill.dir_path.native()));
  return Outcome::success();
}

// Called with `change_mutex` held. The finished state is stored last, so the skill counts as
// loaded only once its tools have started.
Outcome activate(const SkillMetadata& skill) {
  SkillState state{.metadata = skill, .loaded = true};
  // The instructions held are judged by the file that they are read from now.
  state.metadata.real_file = real_path(skill.file());
  state.body = read_skill_file(skill.dir_path).body;
  std::string message = "loaded (documentation only, no tools)";
  if (is_executable_skill(skill.dir_path)) {
    // `load_reference` needs an entry to find the directory. This one has no body and is not
    // marked loaded, so if the start fails it stays behind without showing in the prompt or among
    // the loaded names.
    store_state({.metadata = skill});  // its code may ask for a reference while it starts
    if (Outcome started = start_skill_tools(skill); !started) return started;
    state.references = read_references(skill);
    message =
        fmt::format("registered {} tool(s), {} reference(s)", registered_tools(skill).size(), state.references.size());
  }
  store_state(std::move(state));
  return Outcome::success(skill.name + ": " + message);
}

}  // namespace

Outcome load_skill(const std::string& name) {
  const auto catalogue = get_all_metadata();
  const SkillMetadata* skill = catalogue->find(name);
  // A skill that a private rule hides is answered as one that is not there: its name is not to be given away.
  if (skill == nullptr || !ReadAccess().shows(skill->dir_path))
    return Outcome::failure(fmt::format("skill '{}' not found in metadata", name));
  if (Outcome loadable = check_loadable(*skill); !loadable) return loadable;
  const std::lock_guard lock(change_mutex);
  // Asked again under `change_mutex`: of two threads loading the same skill, the second finds it
  // loaded and does not start its tools twice.
  return loaded_metadata(name) ? Outcome::success(name + ": already loaded") : activate(*skill);
}

Outcome unload_skill(const std::string& name) {
  const std::lock_guard lock(change_mutex);
  const auto skill = loaded_metadata(name);
  if (!skill) return Outcome::failure(name + ": not loaded");
  // The emptied entry is stored before the tools are stopped, so the instructions leave the prompt
  // first.
  store_state({.metadata = *skill});
  return Outcome::success(fmt::format("{}: unloaded ({} tool(s) removed)", name, stop_skill_tools(*skill)));
}

SkillResults unload_all_skills() {
  SkillResults results;
  // Works from a copy of the names and takes the lock anew for each, so a skill that another
  // thread unloads meanwhile is reported as not loaded.
  for (const std::string& name : loaded_skill_names()) results.push_back({name, unload_skill(name)});
  return results;
}

Strings loaded_skill_names() {
  const auto table = skill_table.lock();
  Strings names;
  for (const SkillState& state : *table) {
    if (state.loaded) names.push_back(state.metadata.name);
  }
  return names;
}

SkillResults load_all() {
  // Dropped first, so that the catalogue asked for next is scanned afresh.
  invalidate_scan();
  const auto catalogue = get_all_metadata();
  SkillResults results;
  for (const SkillMetadata& skill : catalogue->skills) {
    results.push_back({skill.name, Outcome::success(skill.name + ": metadata loaded, use skill.load to activate")});
  }
  return results;
}

SkillResults reload_all() {
  {
    const std::lock_guard lock(change_mutex);
    Table dropped;
    {
      const auto table = skill_table.lock();
      // Emptied in one step under the table's lock, with the tools stopped after its release. The
      // entries go entirely, so the order of loading starts anew.
      dropped = std::exchange(*table, {});
      ++table_changes;
    }
    for (const SkillState& state : dropped) stop_skill_tools(state.metadata);
  }
  return load_all();
}

ActivatedSkills get_activated_skills_context() {
  struct Made {
    uint64_t changes = 0;
    ReadAccess access;
    ActivatedSkills skills;
  };
  static Locked<std::optional<Made>> last;
  const ReadAccess access;
  // Held to the end, so that the text made and the `table_changes` kept with it belong to the same
  // table.
  const auto table = skill_table.lock();
  if (const auto known = last.lock();
      *known && (*known)->changes == table_changes && (*known)->access.same_rules(access)) {
    return (*known)->skills;
  }
  Strings blocks;
  Strings names;
  for (const SkillState& state : *table) {
    // Judged by the file that its instructions were read from.
    if (state.body.empty() || !access.allows_real(state.metadata.file().native()) ||
        !access.allows_real(state.metadata.real_file.native())) {
      continue;
    }
    blocks.push_back(fmt::format("### Skill: {}\n{}", state.metadata.name, state.body));
    names.push_back(state.metadata.name);
  }
  ActivatedSkills made{.text = join(blocks, "\n\n"), .names = std::move(names)};
  last.set(Made{table_changes, access, made});
  return made;
}

std::optional<std::string> load_reference(const std::string& skill, const std::string& filename) {
  if (contains(filename, "/") || is_one_of(filename, {"", ".", ".."})) return std::nullopt;
  const auto table = skill_table.lock();
  SkillState* state = find_state(*table, skill);
  if (state == nullptr) return std::nullopt;
  const Path path = state->metadata.dir_path / SKILL_REFERENCES / filename;
  // Asked before the held copy is looked up, so a reference already in memory is refused too once
  // the rules forbid its file.
  if (!may_read(path)) return std::nullopt;
  if (const auto held = state->references.find(filename); held != state->references.end()) return held->second;
  auto text = read_guarded(path);
  // `table_changes` stays as it is, because references are no part of the prompt text.
  if (text) state->references[filename] = *text;
  return text;
}

}  // namespace qorvane::memory
