/*
 * Puts messages into agents' inboxes and reports each attempt on a known agent to the UI, whether
 * it fitted or not. A watched terminal's message also wakes an idle employee through a callback;
 * for a busy one it is noted as owed until the assignment ends. The inbox holds the message
 * itself, and the owed list serves to decide whether a wake is still due.
 */
#include "runtime/inbox.hpp"

#include <algorithm>
#include <map>

#include "runtime/agents.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/ui_hub.hpp"

namespace qorvane::runtime {
namespace {

Locked<WakeCallback> wake_callback;
/// What watched terminals reported to employees that were at work then, by the employee's id.
Locked<std::map<std::string, Json::Array>> owed_wakes;

void publish(const AgentPtr& target, const Json& message, bool delivered) {
  const std::string sender = message["from"].text();
  const std::string source_terminal = agent_scope_terminal(get_agent(sender));
  const std::string target_terminal = agent_scope_terminal(target);
  const std::string text = message["text"].text();
  // Falls back from summary to text to kind: a message with just the kind "note" is summarised as
  // "note".
  const std::string summary =
      or_default(message["summary"].text(), or_default(text, message["kind"].str_or("message")));
  // The terminal names go into a copy; the message in the inbox does not carry them.
  Json data = message;
  data.set("sourceTerminalName", source_terminal).set("targetTerminalName", target_terminal);
  ui_hub().emit({.event_type = delivered ? "agent_message" : "agent_message_failed",
                 .agent_id = sender,
                 .target_agent_id = target->id,
                 .terminal_name = or_default(source_terminal, target_terminal),
                 .summary = summary,
                 .detail = delivered ? or_default(text, summary) : "",
                 .status = delivered ? "delivered" : "inbox_full",
                 .data = std::move(data)});
}

bool is_employee(const AgentInfo& agent) {
  const RegistryLock lock = lock_registry();
  return (agent.role == AgentRole::pool || agent.role == AgentRole::deployed) && !agent.lifecycle_terminated;
}

bool is_idle_employee(const AgentInfo& agent) {
  // Held over all the checks, so that role, status and assignment belong to the same moment.
  // `is_employee` takes the lock again on this thread, so it has to stay re-entrant.
  const RegistryLock lock = lock_registry();
  return is_employee(agent) && agent.status == AgentStatus::idle && !agent.active_assignment;
}

void wake_if_idle(const AgentInfo& agent, const Json& message) {
  // Works on its own copy, so replacing the callback does not disturb a call under way. With no
  // callback set, nothing is noted as owed either.
  const WakeCallback wake = wake_callback.get();
  if (!wake) return;
  if (!is_idle_employee(agent)) {
    // The turn at work reads it at its next step; one that has taken its last step leaves it unread, and its end
    // wakes the employee for it (`wake_for_unread_events`).
    if (!is_employee(agent)) return;
    auto owed = owed_wakes.lock();
    Json::Array& waiting = (*owed)[agent.id];
    waiting.push_back(message);
    if (waiting.size() > inbox_capacity) waiting.erase(waiting.begin());  // no more than the inbox holds
    return;
  }
  if (!best_effort("wake an agent", [&] { wake(agent.id, message); }))
    diag("trigger_wake_failed", Json::object({{"agent_id", agent.id}, {"error", "callback raised"}}));
}

AgentPtr deliver(const std::string& id, const Json& message) {
  const AgentPtr agent = get_agent(id);
  if (!agent) return nullptr;
  // Pushed before it is published, so that the event can tell whether the message was delivered or
  // the inbox was full.
  const bool delivered = agent->inbox.push(message);
  publish(agent, message, delivered);
  return delivered ? agent : nullptr;
}

}  // namespace

bool send_to_agent(const std::string& id, const Json& message) { return deliver(id, message) != nullptr; }

bool send_terminal_event(const std::string& id, const Json& message) {
  const AgentPtr agent = deliver(id, message);
  // Comes after delivery, so the woken agent can find the message in its inbox. A message that did
  // not fit wakes nobody.
  if (agent) wake_if_idle(*agent, message);
  return agent != nullptr;
}

std::optional<Json> recv_from_inbox(const std::string& id, Seconds timeout) {
  const AgentPtr agent = get_agent(id);
  if (!agent) return std::nullopt;
  return timeout > 0s ? agent->inbox.pop(timeout) : agent->inbox.try_pop();
}

Json::Array drain_inbox(const std::string& id) {
  const AgentPtr agent = get_agent(id);
  return agent ? agent->inbox.drain() : Json::Array();
}

void restore_inbox(const std::string& id, Json::Array messages) {
  const AgentPtr agent = get_agent(id);
  // Pushes the last message first to keep the order: restoring a, b in front of a newer c gives a,
  // b, c. For an unknown agent the messages are dropped.
  for (; agent && !messages.empty(); messages.pop_back()) agent->inbox.push_front(std::move(messages.back()));
}

void wake_for_unread_events(const std::string& id) {
  Json::Array owed;
  // Takes the whole list out, and the lock ends with this statement. It must not be held further
  // down, because `wake_if_idle` may lock the same map.
  if (auto all = owed_wakes.lock(); all->contains(id)) owed = std::move(all->extract(id).mapped());
  const AgentPtr agent = owed.empty() ? nullptr : get_agent(id);
  if (!agent) return;
  const std::vector<Json> unread = agent->inbox.snapshot();
  // One wake, as for an idle employee: the rest wait in the inbox for that turn's steps.
  const auto still_unread = std::ranges::find_if(owed, [&](const Json& message) { return has_item(unread, message); });
  // With m1 and m2 owed and m1 already read, the wake carries m2. If the employee is at work again
  // by now, `wake_if_idle` notes the message as owed once more.
  if (still_unread != owed.end()) wake_if_idle(*agent, *still_unread);
}

void set_trigger_wake_callback(WakeCallback callback) { wake_callback.set(std::move(callback)); }

}  // namespace qorvane::runtime
