#pragma once

#include "commands/registry.hpp"

namespace qorvane::commands {

/// After a turn: puts a submitted plan to the user. True when it was approved and is to be carried out now.
bool show_plan_approval_menu();

/// Submits the current plan if need be, has it reviewed, and on approval starts a turn that carries it out.
void approve_plan_and_run();
/// Enters plan mode for the task that follows the subcommand, and starts the planning turn.
void start_planning(const Invocation& call);

}  // namespace qorvane::commands
