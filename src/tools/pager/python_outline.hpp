#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::tools {

struct PythonDefinition {
  std::string keyword;  ///< "def" or "class"
  std::string name;
  int64_t line = 0;
};

/// Every function and class at any depth, in line order. No value for source whose strings,
/// brackets, indentation or definition headers are broken. What begins after `last_line` is not looked at.
std::optional<std::vector<PythonDefinition>> python_outline(std::string_view source, int64_t last_line = INT64_MAX);

}  // namespace qorvane::tools
