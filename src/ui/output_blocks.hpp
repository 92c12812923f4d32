#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "tui/console.hpp"

/// The compact blocks that show a command's result, a sub-terminal's tail and a file's diff.
namespace qorvane::ui {

/// The setting: the most preview lines shown before folding.
int tool_output_fold();
/// "", "450ms", "2.5s", "1m15s" or "1h2m5s".
std::string fmt_elapsed(double seconds);

/// All its texts are shown literally.
struct OutputBlock {
  std::string title;
  std::string status_label;
  std::string status_style;
  std::string meta;
  Strings preview;
  int depth = 0;
  std::string line_style = "muted";
};
void emit_block(const OutputBlock& block, tui::Console& console = tui::console());

struct CommandOutput {
  std::string command;
  int returncode = 0;  ///< -1: still running
  std::string output;
  int depth = 0;
  double elapsed = 0;
};
void display_command_output(const CommandOutput& run, tui::Console& console = tui::console());

/// A titled section, both markup; through the pager when it is long and there is a terminal.
void print_long_panel(std::string_view content, std::string_view title);

}  // namespace qorvane::ui
