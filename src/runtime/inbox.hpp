#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/json.hpp"

/// Messages that agents, supervisors and watched terminals leave for an agent's next step.
namespace qorvane::runtime {

/// Never blocks. False when the agent is unknown or its inbox is full. It wakes nobody, whatever the
/// message says it is.
bool send_to_agent(const std::string& id, const Json& message);
/// Sends what a watched terminal reported, which wakes an idle employee (the trigger scanner's alone).
bool send_terminal_event(const std::string& id, const Json& message);
/// The oldest message, waiting up to `timeout` for one.
std::optional<Json> recv_from_inbox(const std::string& id, Seconds timeout = 0s);
/// All messages, oldest first.
Json::Array drain_inbox(const std::string& id);
/// Hands drained messages that the model never saw back to the head of the inbox.
void restore_inbox(const std::string& id, Json::Array messages);

/// An employee's assignment has ended: a terminal's message that came while it was at work and that its turn left
/// unread wakes it now, as it would have woken it idle.
void wake_for_unread_events(const std::string& id);

/// Told when a terminal's message reaches an idle employee, on the thread that delivered it.
using WakeCallback = std::function<void(const std::string& agent_id, const Json& message)>;
void set_trigger_wake_callback(WakeCallback callback);

}  // namespace qorvane::runtime
