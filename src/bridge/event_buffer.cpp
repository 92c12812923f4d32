/*
 * Appends events to a queue per agent and hands back copies of those after a given number, holding
 * one mutex for the whole of each operation.
 */
#include "bridge/event_buffer.hpp"

#include <algorithm>

namespace qorvane::bridge {

void EventBuffer::append(const std::string& agent_id, const Json::Array& events) {
  // Returning early keeps an empty append from creating an agent entry.
  if (agent_id.empty() || events.empty()) return;
  const std::lock_guard lock(mutex_);
  Agent& agent = agents_[agent_id];
  for (const Json& event : events) {
    agent.events.push_back(event);
    ++agent.last;
  }
  while (agent.events.size() > max_events_) agent.events.pop_front();
}

EventBuffer::Since EventBuffer::get_since(const std::string& agent_id, uint64_t since) const {
  const std::lock_guard lock(mutex_);
  const auto found = agents_.find(agent_id);
  if (found == agents_.end()) return {};
  const Agent& agent = found->second;
  Since answer{.seq = agent.last};
  // With `last` 10 and 4 events kept, `first` is 7: a reader at 3 gets 7 to 10, a reader at 10
  // gets none.
  const uint64_t first = agent.last - agent.events.size() + 1;  // the number of the oldest kept
  for (uint64_t seq = std::max(since + 1, first); seq <= agent.last; ++seq) {
    Json event = agent.events[seq - first];
    event.set("seq", static_cast<int64_t>(seq));
    answer.events.push_back(std::move(event));
  }
  return answer;
}

void EventBuffer::clear() {
  const std::lock_guard lock(mutex_);
  agents_.clear();
}

}  // namespace qorvane::bridge
