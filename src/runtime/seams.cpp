#include "runtime/seams.hpp"

#include "runtime/debug_log.hpp"

namespace qorvane::runtime {

void save_agent_or_warn(const AgentPtr& agent, std::string_view context) {
  try {
    seams().agent_store->save(agent);
  } catch (const std::exception& error) {
    persist_warn(context, error);
  }
}

}  // namespace qorvane::runtime
