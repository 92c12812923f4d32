#pragma once

#include <string>

#include "base/json.hpp"
#include "runtime/state.hpp"
#include "tui/console.hpp"

/// Tells the user and the agent what fitting has cut.
namespace qorvane::context {

/// A state's `_budget_rows` as Markdown: the sizes, then each compressed block before and after.
std::string budget_report(const Json& rows);
/// Keeps `.qorvane/budget/<agent>.md` for as long as any block is compressed, and announces a block
/// when it starts to be.
void publish_budget_report(runtime::AgentState& state, tui::Console& console);

}  // namespace qorvane::context
