#pragma once

#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "base/event.hpp"

namespace qorvane {

/// A first-in-first-out queue between threads.
template <class T>
class BlockingQueue {
 public:
  explicit BlockingQueue(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  /// False when the queue is full.
  bool push(T item) {
    const std::lock_guard lock(mutex_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    ready_.set();
    return true;
  }

  /// Hands an item back to the head of the queue, whatever the capacity.
  void push_front(T item) {
    const std::lock_guard lock(mutex_);
    items_.push_front(std::move(item));
    ready_.set();
  }

  std::optional<T> try_pop() {
    const std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    if (items_.empty()) ready_.clear();
    return item;
  }

  /// Waits for an item. No value when the time runs out or `cancel` is set first.
  std::optional<T> pop(std::optional<Seconds> timeout = {}, const Event& cancel = {}) {
    const Deadline deadline(timeout);
    const Event wake = Event::any_of({ready_, cancel});
    while (true) {
      if (auto item = try_pop()) return item;
      if (cancel.is_set() || deadline.expired()) return std::nullopt;
      wake.wait_for(deadline.remaining());
    }
  }

  std::vector<T> drain() {
    const std::lock_guard lock(mutex_);
    std::vector<T> all(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    ready_.clear();
    return all;
  }

  /// Takes out every item that `drop` holds true for; how many it took.
  template <class Predicate>
  size_t remove_if(Predicate drop) {
    const std::lock_guard lock(mutex_);
    const size_t removed = std::erase_if(items_, drop);
    if (items_.empty()) ready_.clear();
    return removed;
  }

  std::vector<T> snapshot() const {
    const std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
  }

  size_t size() const {
    const std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }

  /// Set while the queue holds an item: wait on it, poll it or combine it.
  const Event& ready() const { return ready_; }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  size_t capacity_;
  Event ready_;
};

}  // namespace qorvane
