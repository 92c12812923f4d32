#pragma once

#include <string_view>

#include "base/json.hpp"

namespace qorvane::extensions::hooks {

/// Evaluates a hook's condition: an expression in Python's syntax over the context's plain values, with
/// comparisons, `in`, `and`, `or`, `not`, arithmetic, and `len`, `str`, `int`, `float`, `bool` and
/// `isinstance`. It can reach nothing else. Any failure makes it false.
bool condition_holds(std::string_view condition, const Json& context);

}  // namespace qorvane::extensions::hooks
