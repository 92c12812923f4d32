/*
 * Tells one process-wide guard when a run begins and ends; each run keeps the pointer it read, so
 * both calls match.
 */
#include "base/shaped_run.hpp"

#include <atomic>

namespace qorvane {
namespace {

std::atomic<ShapedRunGuard> shaped_run_guard = nullptr;

}  // namespace

void guard_shaped_runs(ShapedRunGuard guard) { shaped_run_guard = guard; }

ShapedRun::ShapedRun() : guard_(shaped_run_guard) {
  if (guard_) guard_(true);
}

ShapedRun::~ShapedRun() {
  if (guard_) guard_(false);
}

}  // namespace qorvane
