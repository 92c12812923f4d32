#pragma once

#include <functional>
#include <string>

#include "base/json.hpp"
#include "gateway/chat.hpp"

namespace qorvane::runtime {
class AgentState;
}

/// Keeps each step's request in the snapshot store, off the turn's own thread.
namespace qorvane::context {

struct CapturedRequest {
  gateway::ContextCapture capture;  ///< move it out of the chat result
  std::string system_prompt;
  std::string user_message;
  Json system_sections;
  Json metadata;      ///< loop, task_kind, trajectory_id, cwd, local_system_sha256
  std::string model;  ///< as requested
  std::string provider;
  /// Told why the request could not be kept. It runs on the writer's thread, perhaps after the turn.
  std::function<void(const std::string& error)> on_failure;
};

/// Queues the request under the state's session and run. Does nothing without a client payload.
void record_request(const runtime::AgentState& state, CapturedRequest request);
/// Waits until all queued requests are stored. Call it before reading the store; leaving the process does.
void flush_captured_requests();

}  // namespace qorvane::context
