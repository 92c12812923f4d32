#pragma once

#include <string_view>

namespace qorvane::test {

/// A review loop: plan, build, a review that passes to a manual ship or fails to a fix, and back at most three times.
inline constexpr std::string_view review_graph = R"((plan.zrt)#plan#
(build.zrt)#build# { retry: 2 }
(review.zrt)#review#
(fix.zrt)#fix#
!(ship.zrt)#ship#
#plan# -> #build#
#build# -> #review#
#review# -> { on: PASS } #ship#
#review# -> { on: FAIL } #fix#
#fix# -> { maxLoops: 3 } #review#
)";

}  // namespace qorvane::test
