#pragma once

#include <string>

namespace qorvane::agents {

/// All registered agents as a text tree, one line each.
std::string build_agents_tree();

}  // namespace qorvane::agents
