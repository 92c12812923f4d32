#pragma once

#include <functional>

namespace qorvane::test {

/// Runs `work` in a child process that is killed just before its `n`th rename, as a crash at that moment would
/// leave the disk. True when it was killed there; false when `work` did fewer renames and finished.
bool killed_at_rename(int n, const std::function<void()>& work);

/// Calls `then` with the new name just after each rename of this process, as another process that waits for a file
/// to appear would act, until `after_renames({})`. A rename that `then` makes is not reported.
void after_renames(std::function<void(const char* to)> then);

}  // namespace qorvane::test
