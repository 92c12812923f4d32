#include "agents/delegated_work.hpp"

#include "agents/branches/branch.hpp"
#include "agents/children/progress.hpp"
#include "engine/turn.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/stand_in.hpp"

namespace qorvane::agents {
namespace {

class DelegatedWork : public engine::TurnObserver {
 public:
  explicit DelegatedWork(const engine::Turn& turn) : agent_id_(turn.agent_id), state_(turn.state) {}

  ~DelegatedWork() override {
    best_effort("stop the stand-in agent", [this] {
      const runtime::AgentPtr parent = stand_in();
      if (!parent) return;
      runtime::abort_agent(parent->id);
      let_stopped_children_end(*parent);
      runtime::unregister_agent(parent->id);
    });
  }

  void before_prompt(engine::Turn& /*turn*/, const engine::Step& /*step*/, engine::PromptParts& parts) override {
    parts.open_branches = summarize_open(runtime::tree_agent_id(agent_id_, *state_));
  }

  void after_turn(engine::Turn& turn, const engine::TurnResult& result) override {
    const runtime::AgentPtr parent = stand_in();
    if (!parent || !result.success()) return;
    const ScopeExit waiting = blocked_on_others(parent->id);
    for (const std::string& id : runtime::guarded(parent->child_ids)) {
      // A child may have left the registry since its id was listed. The turn's interrupt is passed
      // on so that it can cut the wait short.
      const runtime::AgentPtr child = runtime::get_agent(id);
      if (child && has_work(*child)) wait_for_agent(id, {.cancel = turn.interrupt});
    }
  }

 private:
  runtime::AgentPtr stand_in() const {
    return agent_id_.empty() ? runtime::get_agent(runtime::tree_agent_id(agent_id_, *state_)) : nullptr;
  }

  const std::string agent_id_;
  const runtime::StatePtr state_;
};

}  // namespace

std::unique_ptr<engine::TurnObserver> watch_delegated_work(engine::Turn& turn) {
  return std::make_unique<DelegatedWork>(turn);
}

}  // namespace qorvane::agents
