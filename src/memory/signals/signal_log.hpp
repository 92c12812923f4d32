#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

/// What the opt-in capture logs share. They only record: nothing in a run reads them back.
/// Their offline builders share `foundation/dataset.hpp`.
namespace qorvane::memory::signal_log {

inline constexpr int schema_version = 1;

/// Whether the variable reads "1", "true" or "yes". Keep the answer in a static: a change takes a restart.
bool switched_on(const std::string& variable);

/// The `ts` of a record: now, to three decimals.
double timestamp();
/// The opening members `v`, `kind` and `ts`, in that order.
Json new_record(std::string_view kind);

/// Free text as it may be logged: secrets and personal data replaced, then cut to `limit` characters.
std::string redacted(std::string_view text, size_t limit);

/// Appends one line to that owner-only file of the project directory, never through a link.
/// Never throws: false when the record was dropped.
bool append(std::string_view filename, const Json& record);

}  // namespace qorvane::memory::signal_log
