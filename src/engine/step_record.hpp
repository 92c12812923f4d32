#pragma once

#include "engine/turn.hpp"

/// What a step whose calls have run amounts to, and what is kept of it.
namespace qorvane::engine {

/// How the model said that it has finished, if it has. Shows a completion's summary, and nudges a
/// model that neither acted nor finished.
CompletionSource decide_completion(Turn& turn, Step& step);

/// Writes the step into short-term memory, the terminal history and the thread, where every call gets
/// exactly one result.
void record_step(Turn& turn, const Step& step);

/// Tells the model what kind of failure its last call was, and runs the error hooks.
void analyze_failure(Turn& turn, const Step& step);

}  // namespace qorvane::engine
