#pragma once

/// Joins sub-agents and employees to the rest of the program.
namespace qorvane::app {

/// Fills their seams in the runtime, the engine, the work tools and the approval prompt.
void wire_delegation();
/// From now on a watched terminal's message starts an assignment for an idle employee.
void wake_employees_on_triggers();
/// The start-up sweep, and what it has to say. Never throws.
void reap_worktrees();

}  // namespace qorvane::app
