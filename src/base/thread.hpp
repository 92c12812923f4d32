#pragma once

#include <functional>
#include <string>

#include "base/event.hpp"

namespace qorvane {

/// Starts a detached, named thread and returns an event that is set once the work has ended. Another thread makes
/// it, so the caller pays only for handing the work over.
/// The work owns all that it captures. What it throws ends only that thread.
Event run_in_background(std::string name, std::function<void()> work);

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
