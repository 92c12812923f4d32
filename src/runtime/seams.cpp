#include "runtime/seams.hpp"

#include "runtime/debug_log.hpp"

namespace qorvane::runtime {
namespace {

template <class Seam>
Locked<std::shared_ptr<Seam>>& slot() {
  static Locked<std::shared_ptr<Seam>> instance(std::make_shared<Seam>());
  return instance;
}

}  // namespace

void set_agent_store(std::shared_ptr<AgentStore> store) { slot<AgentStore>().set(std::move(store)); }
std::shared_ptr<AgentStore> agent_store() { return slot<AgentStore>().get(); }

void save_agent_or_warn(const AgentPtr& agent, std::string_view context) {
  try {
    agent_store()->save(agent);
  } catch (const std::exception& error) {
    persist_warn(context, error);
  }
}

void set_agent_observer(std::shared_ptr<AgentObserver> observer) { slot<AgentObserver>().set(std::move(observer)); }
std::shared_ptr<AgentObserver> agent_observer() { return slot<AgentObserver>().get(); }

void set_terminal_controller(std::shared_ptr<TerminalController> controller) {
  slot<TerminalController>().set(std::move(controller));
}
std::shared_ptr<TerminalController> terminal_controller() { return slot<TerminalController>().get(); }

}  // namespace qorvane::runtime
