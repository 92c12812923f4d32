/*
 * Holds recent tool failures in one locked queue shared by the whole process. New entries go in at
 * the front and the oldest drop off the back, so a query reads them newest first without sorting.
 */
#include "runtime/tool_failures.hpp"

#include <deque>

#include "base/locked.hpp"
#include "base/text.hpp"

namespace qorvane::runtime {
namespace {

constexpr size_t max_failures = 50;

/// Newest first.
Locked<std::deque<ToolFailure>> recent_tool_failures;

// All three conditions must hold. Agent and terminal are matched exactly, the tool by a
// case-insensitive part of either name.
bool admits(const FailureFilter& filter, const ToolFailure& failure) {
  if (!filter.agent_id.empty() && failure.agent_id != filter.agent_id) return false;
  if (!filter.terminal.empty() && failure.terminal != filter.terminal) return false;
  const std::string tool = to_lower(filter.tool);
  return contains(to_lower(failure.tool), tool) || contains(to_lower(failure.display_name), tool);
}

}  // namespace

Json ToolFailure::to_json() const {
  return Json::object({{"timestamp", timestamp},
                       {"tool", tool},
                       {"display_name", display_name},
                       {"command", command},
                       {"error", error},
                       {"output_tail", output_tail},
                       {"returncode", returncode},
                       {"elapsed_seconds", elapsed_seconds},
                       {"agent_id", agent_id},
                       {"terminal", terminal},
                       {"recovery", recovery}});
}

void remember_tool_failure(ToolFailure failure) {
  auto failures = recent_tool_failures.lock();
  failures->push_front(std::move(failure));
  // One entry is added per call, so removing one is enough: the 51st failure pushes out the
  // oldest.
  if (failures->size() > max_failures) failures->pop_back();
}

std::vector<ToolFailure> get_recent_tool_failures(const FailureFilter& filter) {
  std::vector<ToolFailure> found;
  // The lock is held through the scan, and callers get copies that later failures cannot change.
  const auto failures = recent_tool_failures.lock();
  for (const ToolFailure& failure : *failures) {
    if (admits(filter, failure)) found.push_back(failure);
  }
  return found;
}

}  // namespace qorvane::runtime
