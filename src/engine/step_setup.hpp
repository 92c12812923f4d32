#pragma once

#include "engine/turn.hpp"

/// What a step does before its prompt is assembled.
namespace qorvane::engine {

/// Works out the step's tools and drains the inbox. Ends the turn when it was aborted or interrupted.
Stop begin_step(Turn& turn, Step& step);

/// Hands the lines typed meanwhile to the model, as a further instruction. False when there were none.
bool take_typed_lines(Turn& turn, Step& step);

/// The tools shown in this step, from the task and all that widened its routing since.
void choose_visible_tools(Turn& turn, Step& step);

/// Clears the outputs of older rows of the terminal history.
void compact_terminal_history(Turn& turn);

/// Moves an agent whose directory was deleted to one that exists, and tells its model so.
void recover_cwd(Turn& turn, int step_index);

/// The agent's model: the one its state pins, else its terminal's, else its own. Empty for the default.
runtime::ModelChoice chosen_model(const Turn& turn);

}  // namespace qorvane::engine
