#pragma once

#include <string>
#include <string_view>

/// Who this process is, among the others on the machine. Both ids are fixed at first use.
namespace qorvane::foundation {

/// Differs on every launch, unless a parent passes `QORVANE_INSTANCE_ID`.
const std::string& process_instance_id();
/// The logical terminal: the same after a relaunch, different between terminals open at once.
const std::string& terminal_id();
/// The `QORVANE_TERMINAL_ID` of an instance started in the sub-terminal `name` under `parent`.
std::string child_terminal_id(std::string_view name, std::string_view parent = "term0");

}  // namespace qorvane::foundation
