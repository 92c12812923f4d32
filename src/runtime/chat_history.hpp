#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "base/json.hpp"

namespace qorvane::runtime {

class ChatHistory;
using HistoryPtr = std::shared_ptr<ChatHistory>;

/// The conversation as it is shown and saved: user and assistant messages and tool events, oldest
/// first. Every accessor locks.
class ChatHistory {
 public:
  static HistoryPtr create(Json::Array messages = {});

  void append(Json message);
  /// `input_kind` is "prompt", "shell", "interactive" or "system".
  void append_user(std::string_view content, std::string_view input_kind = "prompt");
  void replace(Json::Array messages);

  size_t size() const;
  bool empty() const { return size() == 0; }
  /// The newest message; null when there is none.
  Json last() const;
  /// A copy of the newest `count` messages, oldest first.
  Json::Array tail(size_t count) const;
  Json::Array snapshot() const { return tail(SIZE_MAX); }

  /// Looks at the messages in place. The callback runs under the lock and must not block.
  template <class Reader>
  auto read(Reader&& reader) const {
    const std::lock_guard lock(mutex_);
    return reader(messages_);
  }
  template <class Writer>
  auto update(Writer&& writer) {
    const std::lock_guard lock(mutex_);
    ++revision_;
    return writer(messages_);
  }
  /// Changes whenever a message that was there may have changed or gone; appending leaves it as it is.
  uint64_t revision() const {
    const std::lock_guard lock(mutex_);
    return revision_;
  }

 private:
  mutable std::recursive_mutex mutex_;
  Json::Array messages_;
  uint64_t revision_ = 0;
};

/// Whether a message is something the user asked the model, as opposed to a shell line or keys.
bool is_user_prompt(const Json& message);

}  // namespace qorvane::runtime
