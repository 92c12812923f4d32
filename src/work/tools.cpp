/*
 * Registers the five families of work tools, one bind call for each.
 */
#include "work/tools.hpp"

#include "work/tools/families.hpp"

namespace qorvane::work {

void register_work_tools() {
  bind_task_tools();
  bind_plan_tools();
  bind_completion_tools();
  bind_status_tools();
  bind_retask_tools();
}

}  // namespace qorvane::work
