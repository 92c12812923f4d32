#pragma once

#include "base/event.hpp"
#include "base/files.hpp"
#include "base/scope.hpp"

namespace qorvane::app::acp {

/// Keeps the process in `directory` until the scope ends. There is one working directory, so turns in the same one
/// run together while a turn elsewhere waits for them. Throws Interrupted once `cancel` is set, and OsError.
ScopeExit work_in(const Path& directory, const Event& cancel);

}  // namespace qorvane::app::acp
