#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "runtime/terminals.hpp"

/// Watching terminals: matching output lines and the end of a process reach agents' inboxes.
namespace qorvane::runtime {

/// Watches output from now on. An empty pattern clears the trigger and its targets; without
/// `agent_ids` the targets stay. False when the terminal is unknown.
bool set_terminal_trigger(const std::string& name, const std::string& pattern,
                          const std::optional<Strings>& agent_ids = {});

/// Notes that an agent typed into the terminal or ran a command there: its trigger then wakes nobody whom that
/// agent could not direct itself. Nothing for an empty id.
void note_terminal_writer(TerminalInfo& terminal, const std::string& agent_id, const StatePtr& state);
/// Fails with why a match in the terminal wakes no such agent: one of its writers could not direct it.
Outcome check_writers_may_wake(const TerminalInfo& terminal, const std::string& target_id);

void start_trigger_scanner();
void stop_trigger_scanner();
/// One pass of the scanner: examines every terminal and retires those that have ended.
void scan_terminals();

/// What `current` adds to `previous`, for output that grows or whose first lines scroll away.
std::string snapshot_delta(std::string_view previous, std::string_view current);

}  // namespace qorvane::runtime
