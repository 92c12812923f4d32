#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

/// The figures and small charts of the usage report.
namespace qorvane::commands::usage_format {

/// "$1,234.50".
std::string cents(double amount);
/// "84 KB", "1.5 MB", "2.0 GB".
std::string bytes(int64_t size);
/// "in 2d 5h" until an ISO 8601 time, which is UTC unless it says otherwise; empty for anything not in the future.
std::string countdown(const Json& time);
/// The calls of each of the last `days` local days, oldest first.
std::vector<int64_t> daily_values(const Json& daily, int days);

// These return markup.

/// `filled` of `width` cells are drawn in the style.
std::string bar(int64_t filled, int64_t width, std::string_view style);
std::string sparkline(const std::vector<int64_t>& values);
/// A section's heading, with the empty line below it.
std::string heading(std::string_view marker_style, std::string_view title, std::string_view note);

/// `part / whole * scale`, with a half rounded to the even neighbour; 0 when there is no whole.
int64_t scaled(int64_t part, int64_t whole, int64_t scale);

}  // namespace qorvane::commands::usage_format
