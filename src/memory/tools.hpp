#pragma once

namespace qorvane::memory {

/// The `mem.*` tools.
void register_memory_tools();
/// The `skill.*` tools, and what a skill's own Python code may call.
void register_skill_tools();

}  // namespace qorvane::memory
