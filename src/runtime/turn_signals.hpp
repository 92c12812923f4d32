#pragma once

#include <memory>
#include <string>

#include "base/event.hpp"
#include "base/queue.hpp"

/// How the user steers a turn that has no event or queue of its own.
namespace qorvane::runtime {

inline const Event& get_user_interrupt_event() {
  static const Event event;
  return event;
}

/// Lines typed while the turn runs.
inline const std::shared_ptr<BlockingQueue<std::string>>& get_user_message_queue() {
  static const auto queue = std::make_shared<BlockingQueue<std::string>>();
  return queue;
}

}  // namespace qorvane::runtime
