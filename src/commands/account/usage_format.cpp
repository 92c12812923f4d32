/*
 * Turns raw counts, sizes and times into the short strings and one-line charts that the usage
 * report prints. `scaled` is the shared step that reduces a ratio to a whole number, and it spares
 * its callers a guard against an empty whole. No function keeps changing state, but `countdown`
 * and `daily_values` read the clock, so the same input can give another answer later.
 */
#include "commands/account/usage_format.hpp"

#include <cmath>

#include "base/clock.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "tui/markup.hpp"

namespace qorvane::commands::usage_format {
namespace {

constexpr int64_t kib = 1024;
constexpr int64_t mib = kib * kib;
constexpr int64_t gib = kib * mib;
constexpr int64_t minutes_a_day = 1440;

double ratio(int64_t part, int64_t whole) { return static_cast<double>(part) / static_cast<double>(whole); }

}  // namespace

int64_t scaled(int64_t part, int64_t whole, int64_t scale) {
  return whole > 0 ? std::llrint(ratio(part, whole) * static_cast<double>(scale)) : 0;
}

std::string cents(double amount) {
  // The amount is in cents and is rounded before it is split, so that a carry reaches the dollars:
  // 1999.6 becomes 2000 and prints as $20.00.
  const int64_t whole = std::llrint(std::abs(amount));
  return fmt::format("${}{}.{:02}", amount < 0 ? "-" : "", with_thousands(whole / 100), whole % 100);
}

std::string bytes(int64_t size) {
  if (size >= gib) return fmt::format("{:.1f} GB", ratio(size, gib));
  if (size >= 10 * mib) return fmt::format("{} MB", scaled(size, mib, 1));
  // From 1 up to 10 MB one decimal is kept unless it is zero: "1.5 MB", but "2 MB".
  if (size >= mib) return remove_suffix(fmt::format("{:.1f}", ratio(size, mib)), ".0") + " MB";
  return size >= kib ? fmt::format("{} KB", scaled(size, kib, 1)) : fmt::format("{} B", size);
}

std::string countdown(const Json& time) {
  static const Regex without_zone(R"([T ][\d:.]+$)");
  // A time of day that ends in digits names no zone, so a Z makes it UTC. A bare date has no T or
  // space before its digits and is parsed as it stands.
  const auto moment = parse_iso_time(time.str() + (without_zone.test(time.str()) ? "Z" : ""));
  if (!moment || *moment <= unix_time()) return {};
  const auto minutes = static_cast<int64_t>(*moment - unix_time()) / 60;
  const auto unless_zero = [](int64_t count, char unit) { return count == 0 ? "" : fmt::format(" {}{}", count, unit); };
  // Only the two largest units are shown, and a zero second one is left out: 3125 minutes give "in
  // 2d 4h", 1440 give "in 1d".
  if (minutes >= minutes_a_day)
    return fmt::format("in {}d{}", minutes / minutes_a_day, unless_zero(minutes / 60 % 24, 'h'));
  if (minutes >= 60) return fmt::format("in {}h{}", minutes / 60, unless_zero(minutes % 60, 'm'));
  return minutes > 0 ? fmt::format("in {}m", minutes) : "in <1m";
}

std::vector<int64_t> daily_values(const Json& daily, int days) {
  std::map<std::string, int64_t> by_date;
  // When a date occurs twice, the later entry replaces the earlier one.
  for (const Json& day : daily.items()) by_date[day["date"].str()] = day["calls"].as_int() + day["sub_calls"].as_int();
  // Counted back from noon, so that a change of the clocks neither skips nor repeats a date.
  const double noon = parse_iso_time(format_local("%Y-%m-%dT12:00:00")).value_or(unix_time());
  std::vector<int64_t> values;
  // Looking up a date with no entry creates it as 0, so quiet days still take their place and the
  // result has one value for each day.
  for (int ago = days - 1; ago >= 0; --ago) values.push_back(by_date[format_local("%Y-%m-%d", noon - ago * 86'400.0)]);
  return values;
}

std::string bar(int64_t filled, int64_t width, std::string_view style) {
  // Both cell counts are cast to an unsigned type below, so neither may be negative; `width`
  // itself must be 0 or more.
  filled = std::clamp<int64_t>(filled, 0, width);
  return tui::styled(repeat("━", static_cast<size_t>(filled)), style) +
         tui::styled(repeat("╌", static_cast<size_t>(width - filled)), "rule");
}

std::string sparkline(const std::vector<int64_t>& values) {
  const int64_t peak = values.empty() ? 0 : std::ranges::max(values);
  std::string line;
  for (const int64_t value : values) {
    // The peak maps to level 7, the tallest block: with a peak of 10, a value of 5 gives 3.5,
    // which rounds to level 4. A small value can share the lowest block with 0, and then only the
    // style tells them apart.
    const auto level = static_cast<size_t>(std::clamp<int64_t>(scaled(value, peak, 7), 0, 7));
    line += tui::styled(slice_chars("▁▂▃▄▅▆▇█", level, level + 1), value == 0 ? "rule" : "accent");
  }
  return line;
}

std::string heading(std::string_view marker_style, std::string_view title, std::string_view note) {
  return tui::styled("▍", marker_style) + tui::markup(" [bold]{}[/]   [muted]{}[/]\n", title, note);
}

}  // namespace qorvane::commands::usage_format
