#pragma once

#include <map>
#include <string_view>

#include "engine/repetition.hpp"
#include "engine/turn.hpp"

namespace qorvane::engine {

/// Decides after each step whether the model has finished, is stuck, or may go on. Signs of being
/// stuck are advice to the model, unless the setting `repetition_policy` is "interrupt".
class StopRules {
 public:
  /// `loop_limit` is the limit that the turn started with.
  StopRules(Turn& turn, int loop_limit);

  Stop apply(Step& step);
  /// Waits before the next step: briefly, or longer after a failure. An interrupt ends the turn.
  Stop pause_before_next(const Step& step);
  /// The end of a turn that has used all its steps.
  ExitReason out_of_steps(bool step_mode);

  void reset_idle_count() { idle_steps_ = 0; }

 private:
  Stop check_blocked_call(const Step& step);
  Stop check_repetition();
  Stop check_warning_streaks();
  Verdict finish(const Step& step);
  void count_idle_step(const Step& step);
  void report_limit(const std::string& message);

  Turn& turn_;
  const int loop_limit_;
  const int64_t staleness_limit_;
  const int64_t repetition_threshold_;
  const int64_t warning_force_limit_;
  RepetitionDetector repetition_;
  std::map<std::string_view, int> warning_streaks_;
  int idle_steps_ = 0;
};

/// The pause before the next step. It backs off while the model repairs or repeats itself.
Seconds adaptive_loop_delay(Seconds base, bool failed, int64_t retry_count = 0, bool repeated = false);

}  // namespace qorvane::engine
