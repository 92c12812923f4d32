#pragma once

#include <string>
#include <string_view>

/// The built-in texts of the system prompt, kept under `data/prompts/engine/`.
namespace qorvane::engine {

/// "bash", "zsh" or "sh", by the user's `SHELL`.
std::string shell_name();

/// The default of the project's `cli.prop`, for this machine's system and shell.
std::string generate_cli_prop_template();

/// A block that the runtime owns and no template can remove, such as "platform_safety_policy".
std::string prompt_block(std::string_view name);

}  // namespace qorvane::engine
