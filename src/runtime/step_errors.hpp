#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Telling a failed tool call from its return code, and naming the failure from its output.
namespace qorvane::runtime {

/// The code of a tool that reported failure without running a command.
inline constexpr int64_t tool_failure_code = -1;

/// Only the code decides: good output often contains words like "error:".
inline bool step_failed(std::optional<int64_t> returncode) { return returncode.value_or(0) != 0; }

struct ErrorAnalysis {
  std::string category = "none";
  std::string suggestion;
  bool retryable = false;
  std::string output_snippet;
};

/// The category is "none" for a step that did not fail.
ErrorAnalysis analyze_error(std::string_view output, std::optional<int64_t> returncode);

}  // namespace qorvane::runtime
