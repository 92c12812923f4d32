#pragma once

#include <string>

#include "base/json.hpp"

/// What the user sees of task lists and checklists while a turn runs.
namespace qorvane::work {

/// Prints the task records that changed since the last call for that agent, under a count of the done ones.
void display_live_task_list(const Json::Array& tasks, const std::string& agent_id);
/// Prints the lines that a change to a checklist touched, from the `retask` field of a tool's result.
void display_live_retask(const Json& summary);

}  // namespace qorvane::work
