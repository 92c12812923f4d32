/*
 * Gives the hook and event seams a default for when they are left empty: consent for hooks,
 * silence for events.
 */
#include "engine/seams.hpp"

namespace qorvane::engine {

bool trigger_hooks(std::string_view kind, const Json& context) {
  return !seams().trigger_hooks || seams().trigger_hooks(kind, context);
}

void emit_event(std::string_view event, const Json& fields) {
  if (seams().emit_event) best_effort("emit an engine event", [&] { seams().emit_event(event, fields); });
}

}  // namespace qorvane::engine
