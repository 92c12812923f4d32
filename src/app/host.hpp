#pragma once

#include "runtime/loop_deps.hpp"

namespace qorvane::app {

/// The host interface of a process at a terminal. Other front ends copy it and replace what differs.
const runtime::DepsPtr& get_loop_deps();

}  // namespace qorvane::app
