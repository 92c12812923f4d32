#pragma once

#include "base/files.hpp"
#include "base/text.hpp"

/// Keeps the stale marks in step with the cited files. Both calls answer the names they changed:
/// memories first, then learned skills.
namespace qorvane::memory {

/// Marks as stale whatever cites the file, if its content differs from what was cited.
Strings propagate(const Path& changed);
/// Clears the mark wherever all cited files have their old bytes again.
Strings reconcile();

}  // namespace qorvane::memory
