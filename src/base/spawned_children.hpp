#pragma once

#include <sys/types.h>

#include <functional>

namespace qorvane {

/// Calls `decide` while no `spawn` can start or collect a child, with a test of whether `spawn` started a
/// process of that id and has not collected it yet: a reaper of the children that others left to this
/// process collects only those that nobody here waits for.
void with_spawned_children(const std::function<void(const std::function<bool(pid_t)>& spawned)>& decide);

}  // namespace qorvane
