#pragma once

/// Prompt Lab's part in every turn: the active overlays in each step's prompt, and `/prompt` typed
/// while a turn runs.
namespace qorvane::app {

/// Called once from `wire_agent`.
void wire_prompt_lab();
/// At a top-level start: names the overlays of the project's active profile that this account never activated,
/// such as those that came with a clone. They stay active; the user decides.
void name_unactivated_overlays();

}  // namespace qorvane::app
