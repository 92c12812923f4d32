#pragma once

#include <mutex>
#include <utility>

namespace qorvane {

/// A value that can be reached only under its lock: `counts.lock()->push_back(1)`.
template <class T, class Mutex = std::mutex>
class Locked {
 public:
  /// Holds the lock for as long as it lives.
  template <class Value>
  class Access {
   public:
    Access(Mutex& mutex, Value& value) : lock_(mutex), value_(&value) {}
    Value* operator->() const { return value_; }
    Value& operator*() const { return *value_; }

   private:
    std::unique_lock<Mutex> lock_;
    Value* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  Access<T> lock() { return {mutex_, value_}; }
  Access<const T> lock() const { return {mutex_, value_}; }
  T get() const { return *lock(); }
  void set(T value) { exchange(std::move(value)); }
  T exchange(T value) { return std::exchange(*lock(), std::move(value)); }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace qorvane
