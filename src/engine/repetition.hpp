#pragma once

#include <deque>
#include <set>
#include <string>
#include <string_view>

namespace qorvane::engine {

/// Counts the steps in a row whose output says what the steps before them said.
class RepetitionDetector {
 public:
  /// Takes a step's output. A blank one changes nothing.
  void observe(std::string_view output);
  int no_progress_count() const { return count_; }
  /// True the first time it is called in a run of repeating steps.
  bool take_first_notice();

 private:
  /// The words of an output, without what differs between any two runs: times, addresses and long numbers.
  using Fingerprint = std::set<std::string>;

  std::deque<Fingerprint> recent_;
  int count_ = 0;
  bool noticed_ = false;
};

}  // namespace qorvane::engine
