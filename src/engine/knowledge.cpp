/*
 * Gathers memory and skill text for a prompt, notes memories made stale by a changed file, and
 * updates memories and skill records after a turn. Each of these jobs runs in its own best_effort,
 * so a failure in one leaves the others to run.
 */
#include "engine/knowledge.hpp"

#include "context/consolidation.hpp"
#include "engine/turn.hpp"
#include "memory/evidence/staleness.hpp"
#include "memory/prompt_parts.hpp"
#include "memory/skills/learned.hpp"
#include "memory/skills/loader.hpp"

namespace qorvane::engine {

PromptParts knowledge_parts(const Turn& turn) {
  PromptParts parts;
  best_effort("gather the memory parts", [&] {
    // Both sources are read before a field is set, so if either throws, the memory fields all stay
    // empty.
    auto notes = memory::legacy_memory_parts(turn.input);
    auto memories = memory::persistent_memory_parts(turn.input, turn.session);
    parts.global_memory = std::move(notes.slot);
    parts.persistent_memory = std::move(memories.slot);
    parts.memory_highlight = join_present({memories.highlight, notes.highlight}, "\n");
  });
  best_effort("gather the skill parts", [&] {
    auto catalogue = memory::skill_catalog_parts(turn.input, turn.session);
    auto activated = memory::get_activated_skills_context();
    parts.skills = std::move(catalogue.slot);
    parts.skill_highlight = std::move(catalogue.highlight);
    parts.skill_context = std::move(activated.text);
    parts.loaded_skills = memory::loaded_skill_names();
    // Events come after the parts are filled, so a failure to emit one costs no prompt text.
    for (const std::string& name : activated.names) {
      emit_event("skill.used", Json::object({{"name", name}, {"basis", "context_injected"}}));
    }
  });
  return parts;
}

void note_changed_source(const Turn& turn, const Path& file) {
  best_effort("mark stale memories", [&] {
    for (const std::string& name : memory::propagate(file)) {
      if (!has_item(turn.state->get("_stale_memories").strings(), name)) turn.state->append("_stale_memories", name);
    }
  });
}

void learn_from_turn(const Turn& turn, const TurnResult& result) {
  const context::CompactionScope scope{.deps = turn.deps, .session = turn.session, .state = turn.state};
  // Applies at every depth, sub-agents included; what follows the depth check is for depth 0
  // alone.
  if (result.exit_reason == ExitReason::completed) {
    best_effort("consolidate memories at completion",
                [&] { context::consolidate_memories_on_complete(scope, turn.input, turn.reply); });
  }
  if (turn.depth != 0) return;
  best_effort("record the skills' outcome",
              [&] { memory::record_outcome(memory::loaded_skill_names(), result.success()); });
  // The skills' outcome is recorded for failed turns too, but the idle pass needs a success.
  if (result.success())
    best_effort("consolidate memories when idle", [&] { context::consolidate_memories_when_idle(scope); });
}

}  // namespace qorvane::engine
