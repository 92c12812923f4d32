#include "commands/repl_context.hpp"

#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"

namespace qorvane::commands {

std::string current_session_id() {
  const auto agent = runtime::get_current_agent();
  return agent ? runtime::guarded(agent->state)->text("_session_id") : std::string();
}

}  // namespace qorvane::commands
