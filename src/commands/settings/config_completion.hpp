#pragma once

#include <vector>

#include "commands/providers.hpp"

namespace qorvane::commands {

/// The arguments of `/config`: its actions, the settings with their values, and the budget tree level by level.
std::vector<CompletionRule> config_completions();

}  // namespace qorvane::commands
