#include "runtime/tables.hpp"

#include "base/thread.hpp"

namespace qorvane::runtime {

RegistryLock lock_registry() {
  static std::recursive_mutex mutex;
  return RegistryLock(mutex);
}

namespace detail {

Tables& tables() {
  static Tables instance;
  return instance;
}

void release_slot(AgentInfo& agent) {
  if (std::exchange(agent.slot_held, false)) tables().running_count = std::max(0, tables().running_count - 1);
}

void vacate_terminal(const AgentPtr& agent) {
  const TerminalPtr terminal = get_terminal(agent_deployment_terminal(agent));
  if (!terminal) return;
  if (terminal->stationed_agent_id == agent->id) terminal->stationed_agent_id.clear();
  if (terminal->dialog_agent_id == agent->id) terminal->dialog_agent_id.clear();
}

void call_in_background(StartCallback start, bool admitted) {
  run_in_background("agent-start", [start = std::move(start), admitted] { start(admitted); });
}

void close_sessions(const std::vector<SessionPtr>& sessions) {
  constexpr size_t workers = 8;
  parallel_for("session-close", sessions.size(), workers, [&](size_t i) {
    if (sessions[i]) best_effort("close a session", [&] { sessions[i]->close(); });
  });
}

}  // namespace detail
}  // namespace qorvane::runtime
