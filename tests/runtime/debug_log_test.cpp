#include "runtime/debug_log.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/files.hpp"

namespace qorvane::runtime {
namespace {

TEST(BestEffort, WritesWhatItCaughtToTheDebugLogUnderItsLabel) {
  record_failures_in_debug_log();
  clear_debug_logs();
  EXPECT_TRUE(best_effort("do nothing", [] {}));
  EXPECT_FALSE(best_effort("save the resume state", [] { throw ValueError("disk full"); }));
  const std::vector<DebugEntryPtr> entries = get_debug_logs();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]->reply, "save the resume state failed: ValueError: disk full");
  EXPECT_TRUE(entries[0]->error);
  // What unwinds the turn or the program is not a failure: it passes through and leaves no entry.
  EXPECT_THROW(best_effort("stop", [] { throw Interrupted{}; }), Interrupted);
  EXPECT_THROW(best_effort("leave", [] { throw ExitRequest{3}; }), ExitRequest);
  EXPECT_EQ(get_debug_logs().size(), 1U);
  set_failure_sink(nullptr);
  clear_debug_logs();
}

TEST(BestEffort, AFileThatCannotBeReadIsNoFailureToLog) {
  record_failures_in_debug_log();
  clear_debug_logs();
  EXPECT_EQ(try_read_bytes("/proc/self/mem"), std::nullopt);  // a file whose reads fail
  EXPECT_EQ(read_text("/proc/self/nothing"), std::nullopt);
  EXPECT_TRUE(get_debug_logs().empty());
  set_failure_sink(nullptr);
}

}  // namespace
}  // namespace qorvane::runtime
