#pragma once

#include "engine/failure_ledger.hpp"
#include "engine/turn.hpp"

namespace qorvane::engine {

/// Runs the reply's tool calls in their order, each behind the gates, and leaves a row for each in the
/// step. An interrupt skips the rest; the user's refusal of an approval ends the turn.
Stop run_tool_calls(Turn& turn, Step& step, FailureLedger& ledger);

}  // namespace qorvane::engine
