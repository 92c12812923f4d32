#pragma once

#include <optional>
#include <string>

#include "agents/supervision/critic.hpp"
#include "agents/supervision/watch.hpp"

namespace qorvane::agents::supervision {

/// Decides which of the critic's reports reach the user in one turn, and shows them.
class ReportChannel {
 public:
  explicit ReportChannel(const engine::Turn& turn) : turn_(turn) {}

  void offer(const critic::UserReport& report, int score, int step_index);
  /// Whether the user has heard nothing for so long that the critic should be reminded.
  bool is_overdue(int step_index) const;

 private:
  /// "mode", "interval" or "duplicate"; empty for a report that is to be shown.
  std::string_view reason_to_withhold(const critic::UserReport& report, int step_index) const;

  const engine::Turn& turn_;
  std::optional<int> last_step_;
  std::string last_text_;
};

/// Runs the critic on its schedule through one turn, and acts on its verdicts.
class CriticWatcher {
 public:
  explicit CriticWatcher(const engine::Turn& turn) : turn_(turn), reports_(turn) {}

  /// Takes up a finished assessment. Returns the nudge to send, or nothing.
  std::string collect(const engine::Step& step);
  bool is_due(const engine::Step& step) const;
  /// Starts an assessment of the work since the last one. `contract` is what the agent owes, or empty.
  void launch(const engine::Step& step, std::string contract);

 private:
  void count_failure(const engine::Step& step, const std::string& reason);
  std::string correct(const engine::Step& step, const critic::Verdict& verdict);
  void count_repeat(const engine::Step& step, const critic::Verdict& verdict);
  std::string system_prompt(const engine::Step& step);

  const engine::Turn& turn_;
  ReportChannel reports_;
  BackgroundPass<critic::Verdict> pass_{"critic", "critic thread error"};
  std::optional<uint64_t> anchor_;          ///< the last message that a verdict has covered
  std::optional<uint64_t> launch_message_;  ///< the last one that the running pass covers
  int failure_streak_ = 0;
  bool disabled_ = false;
  int last_nudge_step_ = -1;
  std::string last_issue_;
  int repeat_streak_ = 0;
  std::string reported_file_error_;
};

}  // namespace qorvane::agents::supervision
