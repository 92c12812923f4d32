#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"

namespace qorvane::bridge {

/// The events of the requests that came through the bridge, numbered per agent from 1. It keeps the
/// newest `max_events` of each agent; numbers stay as they were, so a reader's `since` keeps working.
class EventBuffer {
 public:
  explicit EventBuffer(size_t max_events = 20'000) : max_events_(max_events) {}
  void append(const std::string& agent_id, const Json::Array& events);
  struct Since {
    Json::Array events;  ///< each with its `seq`
    uint64_t seq = 0;    ///< the agent's last number
  };
  Since get_since(const std::string& agent_id, uint64_t since) const;
  void clear();

 private:
  struct Agent {
    std::deque<Json> events;  ///< the numbers `last - size + 1` to `last`
    uint64_t last = 0;
  };
  const size_t max_events_;
  mutable std::mutex mutex_;
  std::map<std::string, Agent> agents_;
};

}  // namespace qorvane::bridge
