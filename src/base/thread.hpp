#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "base/event.hpp"

namespace qorvane {

/// Starts a detached, named thread and returns an event that is set once the work has ended. Another thread makes
/// it, so the caller pays only for handing the work over.
/// The work owns all that it captures. What it throws ends only that thread.
Event run_in_background(std::string name, std::function<void()> work);

/// For as long as it lives, makes the calling thread's own storage (its thread-locals, the C library's list of
/// their destructors, its outermost frames) a root of the leak check. The checker cannot find a thread whose id
/// an ended thread of this process had, and ids come round again within minutes on a busy machine: what only
/// such a thread points to, while it waits at exit, would read as lost. Every thread that the program starts
/// holds one for its whole life.
class OwnStorageRoot {
 public:
  OwnStorageRoot();
  ~OwnStorageRoot();
  OwnStorageRoot(const OwnStorageRoot&) = delete;
  OwnStorageRoot& operator=(const OwnStorageRoot&) = delete;

 private:
  [[maybe_unused]] const char* begin_ = nullptr;
  [[maybe_unused]] size_t size_ = 0;
};

/// For as long as it lives, the calling thread bears `name` (`thread_name`, and the system's name), which must
/// outlive it.
class ThreadName {
 public:
  explicit ThreadName(const std::string& name);
  ~ThreadName();
  ThreadName(const ThreadName&) = delete;
  ThreadName& operator=(const ThreadName&) = delete;
};

/// Starts a thread that its owner joins or detaches, as `std::thread` does (or one that joins itself as it goes,
/// as `std::jthread` does), with the caller's signal mask, and with what each thread of `run_in_background` has:
/// its name and its own storage as a root of the leak check. What the work throws ends the process, as with
/// `std::thread`.
template <class Thread = std::thread, class Work>
Thread named_thread(std::string name, Work work) {
  return Thread([name = std::move(name), work = std::move(work)]() mutable {
    const OwnStorageRoot root;
    const ThreadName named(name);
    work();
  });
}

/// Returns once every piece of work passed to `run_in_background` before the call has a thread of its own, which
/// `run_in_background` does not wait for. For what counts the threads of the process.
void wait_for_background_threads();

/// Calls `work(0)` to `work(count - 1)` on at most `workers` threads and waits for all of them.
/// The first exception is thrown again in the caller.
void parallel_for(const std::string& name, size_t count, size_t workers, const std::function<void(size_t)>& work);

bool is_main_thread();
/// The name given to `run_in_background`, or "main".
const std::string& thread_name();

}  // namespace qorvane
