#pragma once

#include <optional>
#include <string>

#include "agents/contract/contract.hpp"
#include "engine/turn_result.hpp"
#include "runtime/agent_info.hpp"

/// The one message that a child leaves in its parent's inbox, bounded so that it cannot flood it.
namespace qorvane::agents {

/// The trimmed text; beyond `limit` characters, its two ends around an omission line.
std::string bounded_parent_text(std::string_view text, size_t limit = 1500);
Json bounded_parent_outputs(const Json& outputs);

/// How a child's loop ended.
struct ChildEnd {
  engine::TurnResult turn;
  std::optional<Verdict> verdict;
  runtime::AgentStatus status = runtime::AgentStatus::done;
  std::string reply;
  std::string error;
};

/// `role` is the one asked for, and may be empty.
Json child_report(const runtime::AgentInfo& child, const std::string& role, const ChildEnd& end);
Json depth_refusal_report(const std::string& role);
Json isolation_failure_report(const runtime::AgentInfo& child, const std::string& role, const std::string& error);
/// Without a `start_error`, it was cancelled in the queue.
Json not_started_report(const runtime::AgentInfo& child, const std::string& role, const std::string& start_error);
Json exception_report(const runtime::AgentInfo& child, const std::string& role, const std::string& error);

/// The outcome on a child's record, as the blocking tools attach it. Empty when the child is gone.
Json child_diagnostic(const runtime::AgentPtr& child);

}  // namespace qorvane::agents
