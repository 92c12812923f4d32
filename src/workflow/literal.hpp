#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace qorvane::workflow {

/// The typed value of a workflow literal: a parameter default, a reference's literal, a condition
/// operand. Quoted text loses its quotes (no escapes), "true" and "false" are booleans, `-?\d+(\.\d+)?`
/// is a number, anything else is the trimmed text. Absent is null, and so is blank when `empty_as_none`.
/// Integers too wide for 64 bits become floating-point numbers.
Json literal_value(std::optional<std::string_view> raw, bool empty_as_none = true);

}  // namespace qorvane::workflow
