#pragma once

#include <vector>

#include "runtime/tool.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {

inline void print_tools(const std::vector<runtime::ToolPtr>& tools) {
  for (const auto& tool : tools) tui::console().print_format("  [cyan]{}[/] — {}", tool->name, tool->description);
}

}  // namespace qorvane::commands
