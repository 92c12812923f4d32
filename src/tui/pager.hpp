#pragma once

#include "tui/console.hpp"

namespace qorvane::tui {

/// Shows the content, with its styles, in the system's pager (`$PAGER`, else less or more). Prints it when none runs.
void page(Console& target, const Renderable& content);

}  // namespace qorvane::tui
