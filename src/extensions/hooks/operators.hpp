#pragma once

#include <string_view>

#include "base/json.hpp"

/// The operations of the condition language, by Python's rules. A mismatch of types throws ValueError.
namespace qorvane::extensions::hooks {

/// One of + - * / %.
Json calculate(char operation, const Json& left, const Json& right);
/// One of == != < > <= >=, "in" and "not in".
bool compare(std::string_view operation, const Json& left, const Json& right);
/// One of len, str, int, float and bool.
Json apply_function(std::string_view name, const Json& argument);
/// `type` is str, int, float or bool.
bool is_instance(const Json& value, std::string_view type);

}  // namespace qorvane::extensions::hooks
