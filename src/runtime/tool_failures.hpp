#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

/// The process's memory of recent failed tool calls, read by `/why` and by `diag.tool_failures`.
namespace qorvane::runtime {

/// Its texts have passed `safety::redact_tool_text`.
struct ToolFailure {
  std::string timestamp;  ///< local time, ISO form to the second
  std::string tool;
  std::string display_name;
  std::string command;
  std::string error;
  std::string output_tail;
  std::optional<int64_t> returncode;
  double elapsed_seconds = 0;
  std::string agent_id;
  std::string terminal;
  std::string recovery;

  Json to_json() const;
};

/// An empty field admits every failure.
struct FailureFilter {
  std::string agent_id;
  std::string terminal;
  std::string tool;  ///< a part of the tool's name or display name, in any case
};

/// The newest 50 are kept.
void remember_tool_failure(ToolFailure failure);
/// Newest first.
std::vector<ToolFailure> get_recent_tool_failures(const FailureFilter& filter = {});

}  // namespace qorvane::runtime
