#pragma once

#include <vector>

#include "commands/providers.hpp"

namespace qorvane::commands {

/// The arguments of `/model`.
std::vector<CompletionRule> model_completions();

}  // namespace qorvane::commands
