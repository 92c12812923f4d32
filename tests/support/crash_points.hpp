#pragma once

#include <functional>

namespace qorvane::test {

/// Runs `work` in a child process that is killed just before its `n`th rename, as a crash at that moment would
/// leave the disk. True when it was killed there; false when `work` did fewer renames and finished.
bool killed_at_rename(int n, const std::function<void()>& work);

}  // namespace qorvane::test
