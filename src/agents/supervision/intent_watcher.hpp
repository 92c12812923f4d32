#pragma once

#include <string>

#include "agents/supervision/intent_review.hpp"
#include "agents/supervision/watch.hpp"

namespace qorvane::agents::supervision {

/// Takes one turn through intent alignment: builds the agreed reading, compares the opening moves with
/// it, and argues out a disagreement.
///
///   idle → analyzing → spec_ready (or disabled) → comparing → aligned, or correcting
///   correcting, debating → (the agent answers and is judged) → aligned, debating or escalated
class IntentWatcher {
 public:
  enum class Phase { idle, analyzing, spec_ready, comparing, aligned, correcting, debating, escalated, disabled };

  explicit IntentWatcher(const engine::Turn& turn) : turn_(turn) {}

  /// Takes up the passes that have finished, and starts the one that is due.
  void advance(const engine::Step& step);
  /// Pins the reading, and the guidance of the decision trees, into the system prompt.
  void contribute(engine::PromptParts& parts);
  /// The blocks to send with this step's request.
  Strings take_injections();

  /// Empty until there is one.
  const intent::Spec& spec() const { return spec_; }

 private:
  void start_analysis();
  void take_spec(Finding<intent::Spec> finding);
  void seed_tasks();
  void start_comparison();
  void take_comparison(Finding<intent::Comparison> finding);
  void start_judgement();
  void take_judgement(const Finding<intent::Judgement>& finding);
  void continue_dispute(const intent::Judgement& judgement);
  /// Gives up on the stage that failed.
  void fail(Phase next, std::string_view reason);
  bool in_dispute() const { return phase_ == Phase::correcting || phase_ == Phase::debating; }

  const engine::Turn& turn_;
  int64_t loop_ = 0;  ///< the current step's, for the journal
  Phase phase_ = Phase::idle;
  intent::Spec spec_;
  intent::Comparison comparison_;
  bool questions_sent_ = false;
  bool split_routed_ = false;  ///< the split guidance has widened the task's tools
  int debate_round_ = 0;
  std::string pending_block_;  ///< waits for the next request
  std::string sent_block_;     ///< the latest one, which the agent's rebuttal follows

  BackgroundPass<intent::Spec> analysis_{"intent", "intent thread error"};
  BackgroundPass<intent::Comparison> comparing_{"intent-compare", "intent compare error"};
  BackgroundPass<intent::Judgement> judging_{"intent-judge", "intent judge error"};
};

}  // namespace qorvane::agents::supervision
