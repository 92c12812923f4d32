/*
 * Helpers shared by the memory tests, working on real files and the process-wide tool registry.
 * They fill in the defaults a test does not care about, and read files back raw so that a test can
 * check exact text. Files and registered tools outlast the helper call, so later steps of a test
 * build on them.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.hpp"
#include "memory/memories/directory.hpp"
#include "memory/memories/store.hpp"
#include "memory/tools.hpp"
#include "runtime/tool_registry.hpp"
#include "support/sandbox.hpp"

namespace qorvane::memory {

using test::put_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

/// Saves a project memory, or what `draft` says instead.
inline void remember(const std::string& name, MemoryDraft draft = {}) {
  // The name argument overrides any name in the draft, while type and body are filled in only when
  // empty.
  draft.name = name;
  draft.type = or_default(draft.type, "project");
  draft.body = or_default(draft.body, "body of " + name);
  const Outcome saved = write_memory(draft);
  // A failed assertion leaves only this helper, so the calling test carries on.
  ASSERT_TRUE(saved) << saved.message;
}

// Returns the whole file including front matter. The name "MEMORY" gives the index.
inline std::string stored(const std::string& name) { return read_bytes(memory_dir() / (name + ".md")); }

template <class Named>
Strings names_of(const std::vector<Named>& items) {
  Strings names;
  for (const Named& item : items) names.push_back(item.name);
  return names;
}

inline void enter_project(const std::string& name) {
  // The .git directory marks the place as a project of its own.
  make_dirs(test::sandbox() / name / ".git");
  change_dir(test::sandbox() / name);
}

inline Json call_tool(const std::string& name, std::initializer_list<Json::Member> arguments = {}) {
  // Registers on first use, choosing the set by the "mem." prefix.
  if (!runtime::get_registry().get(name)) name.starts_with("mem.") ? register_memory_tools() : register_skill_tools();
  runtime::ToolCtx ctx;
  return runtime::get_registry().invoke(name, Json::object(arguments), ctx);
}

/// Writes a skill of the user's, with these lines of front matter.
inline Path put_skill(const std::string& name, std::string_view fields, const Path& root = foundation::skills_dir()) {
  // Returns the skill's directory, not the path of SKILL.md.
  return put_file(root / name / "SKILL.md", fmt::format("---\n{}\n---\n\nHow to {}.\n", fields, name)).parent_path();
}

}  // namespace qorvane::memory
