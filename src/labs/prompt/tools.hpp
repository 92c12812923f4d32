#pragma once

/// The model's way into Prompt Lab.
namespace qorvane::labs::prompt_lab {

/// `prompt.lab_draft`. Called at start-up only.
void register_prompt_lab_tools();

}  // namespace qorvane::labs::prompt_lab
