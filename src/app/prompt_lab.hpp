#pragma once

/// Prompt Lab's part in every turn: the active overlays in each step's prompt, and `/prompt` typed
/// while a turn runs.
namespace qorvane::app {

/// Called once from `wire_agent`.
void wire_prompt_lab();

}  // namespace qorvane::app
