#pragma once

#include <mutex>

namespace qorvane::runtime {

using RegistryLock = std::unique_lock<std::recursive_mutex>;

/// The one re-entrant lock of the terminal and agent registries, their records' plain fields, the
/// scheduler and the current agent. Hold it to make several operations one. The order of locks is
/// account-switch admission, then an agent's `assignment_lock`, then this one.
[[nodiscard]] RegistryLock lock_registry();

/// A copy of one field of a record, taken under the lock: `guarded(agent->status)`.
template <class T>
T guarded(const T& field) {
  const RegistryLock lock = lock_registry();
  return field;
}

/// Assigns one field of a record under the lock.
template <class T, class Value>
void set_guarded(T& field, Value&& value) {
  const RegistryLock lock = lock_registry();
  field = std::forward<Value>(value);
}

}  // namespace qorvane::runtime
