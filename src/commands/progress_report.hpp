#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "engine/agent_loop.hpp"
#include "runtime/terminals.hpp"

namespace qorvane::commands {

struct ProgressOptions {
  gateway::ChatFunction backend;
  Json session;
  std::string objective;
  std::string agent_id;
  runtime::ModelChoice model;
  /// The state before the turn, whose rows and reply are not the turn's own. Null for a turn that continues one.
  runtime::StatePtr earlier;
};

/// Answers "how far are you?" during one foreground turn, by a separate model call on a snapshot of
/// evidence. It never holds the turn up, and the agent never sees a report. Safe from any thread.
class ProgressReporter : public std::enable_shared_from_this<ProgressReporter> {
 public:
  explicit ProgressReporter(ProgressOptions options);

  void publish(const runtime::AgentState& state, engine::TurnPhase phase, Json children);
  /// Starts a report, unless one is on its way.
  void request();
  /// Nothing is shown after it returns.
  void close();

 private:
  void write_report(Json snapshot);
  gateway::ChatResult ask(const Json& snapshot, const Event& cancel) const;
  void show(const std::string& text, const Json& snapshot, bool is_report = false);

  const ProgressOptions options_;
  std::set<std::string> earlier_rows_;
  std::string earlier_reply_;
  const Event closed_;

  std::recursive_mutex mutex_;
  Json snapshot_;
  std::optional<Event> worker_ended_;
};

/// Makes the reporter the one that `/progress` reaches, and closes it when the scope ends.
ScopeExit offer_progress_reports(std::shared_ptr<ProgressReporter> reporter);
/// `/progress` with the text after it, from wherever it was typed.
void request_progress_report(const std::string& arguments);

}  // namespace qorvane::commands
