/*
 * Checks that run_cancellable_blocking passes on results and errors, turns an interrupt into a
 * cancellation, and returns on SIGINT without waiting for its operation.
 */
#include "ui/blocking.hpp"

#include <csignal>

namespace qorvane::ui {
namespace {

TEST(CancellableBlocking, HandsOverTheResultOrTheFailure) {
  EXPECT_EQ(run_cancellable_blocking([](const Event&) { return 7; }), 7);
  EXPECT_THROW(run_cancellable_blocking([](const Event&) { throw KeyError("no"); }), KeyError);
  EXPECT_THROW(run_cancellable_blocking([](const Event&) { throw Interrupted(); }), BlockingOperationCancelled);
}

TEST(CancellableBlocking, CtrlCReturnsWhileTheOperationStillRuns) {
  const Event release;
  const Event told;
  // The events are captured by value, because the operation goes on after the call has thrown.
  const auto stubborn = [release, told](const Event& cancel) {
    raise(SIGINT);
    release.wait();
    if (cancel.is_set()) told.set();
  };
  EXPECT_THROW(run_cancellable_blocking(stubborn), BlockingOperationCancelled);
  release.set();
  EXPECT_TRUE(told.wait_for(10s));
}

}  // namespace
}  // namespace qorvane::ui
