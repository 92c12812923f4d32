/*
 * Ties the intent watcher and the critic to the two hooks of a turn's step. Before the prompt, the
 * intent watcher moves on and adds its part; before the request, its blocks go first and the
 * critic's nudge follows. The critic is given the text of what the agent owes, which can come from
 * the intent watcher's reading.
 */
#include "agents/supervision/turn_watchers.hpp"

#include "agents/supervision/critic_watcher.hpp"
#include "agents/supervision/intent_watcher.hpp"
#include "foundation/runtime_config.hpp"
#include "work/seams.hpp"

namespace qorvane::agents::supervision {
namespace {

/// Each stage is guarded by itself, so that a fault in one costs the others nothing.
class TurnWatchers : public engine::TurnObserver {
 public:
  explicit TurnWatchers(const engine::Turn& turn) : intent_(turn), critic_(turn) {}

  void before_prompt(engine::Turn& /*turn*/, const engine::Step& step, engine::PromptParts& parts) override {
    if (foundation::config_flag("critic_enabled")) parts.critic_hook = prompt_text("critic_hook");
    best_effort("advance the intent watcher", [&] { intent_.advance(step); });
    // Stands outside the guard above, so the reading already held still reaches the prompt when
    // advancing fails.
    intent_.contribute(parts);
  }

  Strings before_request(engine::Turn& turn, const engine::Step& step) override {
    Strings blocks = intent_.take_injections();
    best_effort("collect the critic's nudge", [&] {
      // A nudge is collected before a new pass is considered, and it is already in `blocks` if the
      // launch then throws.
      if (std::string nudge = critic_.collect(step); !nudge.empty()) blocks.push_back(std::move(nudge));
      if (critic_.is_due(step)) critic_.launch(step, what_is_owed(turn));
    });
    return blocks;
  }

 private:
  /// A sub-agent's contract, else the agreed reading.
  std::string what_is_owed(const engine::Turn& turn) const {
    const Json contract = turn.state->get("_contract");
    const auto& render = work::seams().render_contract;
    return contract.truthy() && render ? render(contract) : intent::to_contract_text(intent_.spec());
  }

  IntentWatcher intent_;
  CriticWatcher critic_;
};

}  // namespace

std::unique_ptr<engine::TurnObserver> watch_turn(engine::Turn& turn) {
  return turn.context.thread_mode() ? std::make_unique<TurnWatchers>(turn) : nullptr;
}

}  // namespace qorvane::agents::supervision
