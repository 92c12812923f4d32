#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// The full text of every step, one file for each session and agent, so that the model can later ask
/// about what its thread no longer shows. An empty session id has no record.
namespace qorvane::sessions::step_records {

struct RecordedCall {
  std::string_view name;
  const Json& arguments;
  std::string_view output;
};

/// Views of the step's texts.
struct RecordedStep {
  int64_t number = 0;
  std::string_view reasoning;
  std::string_view reply;
  std::vector<RecordedCall> calls;
};

Path record_path(const std::string& session_id, const std::string& agent_id);
/// True when a line was written. Never throws. The first one in a process removes month-old records.
bool append_step(const std::string& session_id, const std::string& agent_id, const RecordedStep& step);

struct Hit {
  int64_t step = 0;
  std::string label;    ///< "reasoning", "reply", "<tool> call" or "<tool> output"
  std::string excerpt;  ///< a quotation, never a summary
};
/// The four texts that hold most of the question's words, best first, sharing `budget_chars`.
std::vector<Hit> search(const std::string& session_id, const std::string& agent_id, const std::string& question,
                        int64_t budget_chars);

}  // namespace qorvane::sessions::step_records
