#pragma once

#include <string_view>

#include "base/enum_names.hpp"

namespace qorvane::memory {

/// Where a memory or a learned skill stands. Stale means unverified, not wrong; what is superseded
/// stays on disk and leaves the listings.
enum class Status { active, stale, superseded };

inline constexpr EnumNames<Status, 3> status_names{{"active", "stale", "superseded"}};
inline constexpr size_t max_stale_reason_chars = 300;

inline std::string_view to_string(Status status) { return status_names.name(status); }
/// An unknown word reads as active.
inline Status parse_status(std::string_view word) { return status_names.parse(word).value_or(Status::active); }

}  // namespace qorvane::memory
