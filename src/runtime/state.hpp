#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "runtime/thread.hpp"

namespace qorvane::runtime {

class AgentState;
using StatePtr = std::shared_ptr<AgentState>;

/// What one agent carries from turn to turn: an open record plus the message thread.
///
/// Every accessor locks, so tools of one batch and observers may use it at once. The thread is kept
/// beside the record as shared messages and becomes `_thread_messages` only in `to_json`.
class AgentState {
 public:
  /// From a stored record, whose `_thread_messages` become the thread.
  static StatePtr create(Json record = Json::object());
  /// With an empty `shortTermMemory`, `lastReply` and `lastOutput`.
  static StatePtr fresh();

  /// A copy of one member; null when missing.
  Json get(std::string_view key) const;
  bool has(std::string_view key) const;
  /// The member's string, or `fallback` when it is empty or of another type.
  std::string text(std::string_view key, std::string_view fallback = {}) const;
  int64_t integer(std::string_view key, int64_t fallback = 0) const;
  /// Whether the member is truthy.
  bool flag(std::string_view key) const;

  void set(std::string_view key, Json value);
  void merge(const Json& members);
  void erase(std::string_view key);
  /// Removes a member and returns it; null when missing.
  Json take(std::string_view key);
  /// Adds to a counter and returns its new value.
  int64_t increment(std::string_view key, int64_t by = 1);
  /// Appends to an array member, of which the newest `keep` items stay.
  void append(std::string_view key, Json item, size_t keep = SIZE_MAX);

  /// Looks at the record in place: `state.read([](const Json& s) { return s["terminalHistory"].size(); })`.
  /// The callback runs under the lock; it may use this state again but must not block.
  template <class Reader>
  auto read(Reader&& reader) const {
    const std::lock_guard lock(mutex_);
    return reader(record_);
  }
  /// Changes the record in place, as one step.
  template <class Writer>
  auto update(Writer&& writer) {
    const std::lock_guard lock(mutex_);
    return writer(record_);
  }

  /// Copies pointers only.
  Thread thread() const;
  void set_thread(Thread thread);

  /// An independent state that shares the thread's immutable messages.
  StatePtr clone() const;
  /// Takes over the content of `other`, for holders of this handle to see.
  void assign(const AgentState& other);
  /// The stored form, thread included. A deep copy: for saving, not for every step.
  Json to_json() const;

 private:
  mutable std::recursive_mutex mutex_;
  Json record_ = Json::object();
  Thread thread_;
};

}  // namespace qorvane::runtime
