#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "runtime/loop_events.hpp"

namespace qorvane::runtime {

/// One thing an agent did. Publishers fill what they know; the hub numbers, dates and bounds it.
struct AgentUIEvent {
  std::string event_type;
  std::string agent_id;  ///< for a message: the sender
  std::string parent_agent_id;
  std::string target_agent_id;
  std::string terminal_name;
  std::string run_id;
  std::string step_id;
  std::string tool_call_id;
  std::string summary;  ///< one line
  std::string detail;
  std::string status;
  Json data;
  std::string event_id;
  double timestamp = 0;
  TimePoint monotonic_time;
  uint64_t seq = 0;
};
using UIEventPtr = std::shared_ptr<const AgentUIEvent>;

/// The bounded store of what all agents are doing. Publishers never wait for readers. Each ring keeps
/// at most its number of events and at most `max_bytes` of them, so that a long run of large events
/// costs no more memory than a short one.
class AgentUIEventHub {
 public:
  using Subscriber = std::function<void(const AgentUIEvent&)>;
  /// Events, oldest first, with the last sequence number issued when they were taken.
  struct Snapshot {
    uint64_t revision = 0;
    std::vector<UIEventPtr> events;
  };

  explicit AgentUIEventHub(size_t max_events = 10'000, size_t per_agent = 3'000, size_t max_bytes = 4 << 20);

  UIEventPtr emit(AgentUIEvent event);
  /// Stores loop or workflow records. `agent_id` and `terminal_name` serve those that name none.
  std::vector<UIEventPtr> ingest(const std::string& agent_id, const Json::Array& records,
                                 const std::string& terminal_name = {});
  /// Stores a turn's events under the agent acting on this thread.
  void ingest(const LoopEvents& events);

  Snapshot agent_events(const std::string& agent_id, size_t limit = 1000) const;
  /// All events, or those that concern one terminal.
  Snapshot events(const std::string& terminal_name = {}, size_t limit = 500) const;

  /// Until the scope ends, the callback sees each stored event on its publisher's thread. It must not block.
  ScopeExit subscribe(Subscriber callback);
  void forget_agent(const std::string& agent_id);
  /// Drops all events and restarts the numbers; subscribers stay.
  void reset();

 private:
  struct Ring {
    std::deque<UIEventPtr> events;
    size_t bytes = 0;  ///< what its events hold, roughly
  };
  void push_bounded(Ring& ring, const UIEventPtr& event, size_t capacity) const;

  const size_t max_events_;
  const size_t per_agent_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  uint64_t seq_ = 0;
  Ring all_;
  std::map<std::string, Ring> by_agent_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

AgentUIEventHub& ui_hub();

}  // namespace qorvane::runtime
