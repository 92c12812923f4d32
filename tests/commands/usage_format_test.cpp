/*
 * Checks the texts shown for byte sizes, for the time left until a moment and for daily activity.
 */
#include "commands/account/usage_format.hpp"

#include "base/clock.hpp"
#include "base/env.hpp"
#include "tui/markup.hpp"

namespace qorvane::commands::usage_format {
namespace {

TEST(UsageFormat, Sizes) {
  const std::pair<int64_t, std::string> cases[] = {{1023, "1023 B"},      {2560, "2 KB"},      {1'048'576, "1 MB"},
                                                   {1'572'864, "1.5 MB"}, {15 << 20, "15 MB"}, {1 << 30, "1.0 GB"}};
  for (const auto& [size, shown] : cases) EXPECT_EQ(bytes(size), shown);
}

TEST(UsageFormat, CountsDownToTimesThatAreUtcWithOrWithoutAZone) {
  env::set("TZ", "EST5");
  // The spare 40 minutes and 30 seconds keep the text the same if the clock moves on a little
  // before `countdown` reads it.
  const std::pair<Seconds, std::string> cases[] = {
      {53h + 40min, "in 2d 5h"}, {48h + 40min, "in 2d"}, {125min + 30s, "in 2h 5m"}, {50s, "in <1m"}, {-1s, ""}};
  for (const auto& [ahead, shown] : cases) {
    // Local time is five hours behind UTC here, so a time without a zone that was read as local
    // would be 5h out.
    const std::string time = format_utc("%Y-%m-%dT%H:%M:%S", unix_time() + ahead.count());
    EXPECT_EQ(countdown(time + ".425Z"), shown);
    EXPECT_EQ(countdown(time), shown);
  }
  EXPECT_EQ(countdown(5), "");
}

TEST(UsageFormat, ActivityHasADayForEachDateOfTheRange) {
  // Today's record gives the full bar and the two days without one the lowest; the date in 2001 is
  // out of range.
  const Json daily = Json::array({Json::object({{"date", format_local("%F")}, {"calls", 3}, {"sub_calls", 4}}),
                                  Json::object({{"date", "2001-01-01"}, {"calls", 99}})});
  EXPECT_EQ(tui::strip_markup(sparkline(daily_values(daily, 3))), "▁▁█");
}

}  // namespace
}  // namespace qorvane::commands::usage_format
