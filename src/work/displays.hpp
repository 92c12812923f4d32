#pragma once

#include <string>

#include "base/json.hpp"

/// What the user sees of task lists and checklists while a turn runs.
namespace qorvane::work {

/// One task as markup: its status mark, id and subject, then `remark` dimly. `status` is a word of
/// either kind of list.
std::string task_line(std::string_view status, std::string_view id, std::string_view subject,
                      std::string_view remark = {});
/// The same for a task record, with its progress.
std::string task_line(const Json& task);

/// Prints the task records that changed since the last call for that agent, under a count of the done ones.
void display_live_task_list(const Json::Array& tasks, const std::string& agent_id);
/// Prints the lines that a change to a checklist touched, from the `retask` field of a tool's result.
void display_live_retask(const Json& summary);

}  // namespace qorvane::work
