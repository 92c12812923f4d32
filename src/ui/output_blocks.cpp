/*
 * Lays out command results and long texts for the console. display_command_output turns a run into
 * an OutputBlock, and emit_block draws it as a header row with the preview lines below, indented
 * by depth. print_long_panel is separate and chooses between the pager and plain printing.
 */
#include "ui/output_blocks.hpp"

#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "terminal/shell_text.hpp"
#include "tui/fit.hpp"
#include "tui/pager.hpp"
#include "tui/widgets.hpp"
#include "ui/transcript_rows.hpp"

namespace qorvane::ui {
namespace {

using tui::Text;

constexpr size_t paged_above_chars = 2000;

std::string indent_of(int depth) { return repeat("  ", std::max(depth, 0)); }

}  // namespace

int tool_output_fold() {
  // A negative setting becomes 0, which turns the preview off, and a huge one is capped before the
  // cast to int could change it.
  return static_cast<int>(std::clamp<int64_t>(foundation::config_int("tool_output_fold"), 0, INT32_MAX));
}

std::string fmt_elapsed(double seconds) {
  if (seconds <= 0) return "";
  if (seconds < 1) return fmt::format("{:.0f}ms", seconds * 1000);
  if (seconds < 60) return fmt::format("{:.1f}s", seconds);
  const auto whole = static_cast<int64_t>(seconds);
  // Fractions of a second are cut off, not rounded. 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2
  // and 3725 % 60 = 5, so "1h2m5s"; below an hour the "h" part is left out.
  return fmt::format("{}{}m{}s", whole >= 3600 ? fmt::format("{}h", whole / 3600) : "", whole / 60 % 60, whole % 60);
}

void emit_block(const OutputBlock& block, tui::Console& console) {
  const std::string indent = indent_of(block.depth);
  Text header = Text(indent).add("▌", block.status_style).add(" ").add(ellipsize(block.title, 80), "bold");
  if (!block.status_label.empty()) header.add("  ").add(block.status_label, block.status_style);
  if (!block.meta.empty()) header.add("  ").add(block.meta, "muted");
  std::vector<Text> rows{header};
  // Two columns deeper than the header, so that the lines start under the title and not under the
  // bar.
  for (const std::string& line : block.preview) rows.emplace_back(indent + "  " + line, block.line_style);
  bg_print(console, rows);
}

void display_command_output(const CommandOutput& run, tui::Console& console) {
  // The quick search for "__" spares ordinary output the scrubbing. Size, line count and preview
  // are all taken from the scrubbed text.
  const std::string output = contains(run.output, "__") ? terminal::scrub_marker_noise(run.output) : run.output;
  const int status = run.returncode;
  const std::string label = status == 0 ? "OK" : status == -1 ? "RUNNING" : fmt::format("EXIT {}", status);
  const int limit = tool_output_fold();
  emit_block({.title = run.command,
              .status_label = join_present({label, fmt_elapsed(run.elapsed)}, " · "),
              .status_style = status == 0    ? "success"
                              : status == -1 ? "warning"
                                             : "error",
              .meta = output.empty() ? "no output"
                                     : fmt::format("{}L {}B · /debug", count_of(output, "\n") + 1, output.size()),
              .preview = limit > 0 ? tui::fold_lines(output, limit) : Strings{},
              .depth = run.depth},
             console);
}

void print_long_panel(std::string_view content, std::string_view title) {
  const tui::InlineSection section(content.empty() ? "(empty)" : content, title);
  // The length is that of the markup source, tags included. Exactly 2000 characters still print
  // inline, and so does any length when standard input is no terminal.
  if (char_count(content) > paged_above_chars && tui::stdin_is_terminal()) {
    tui::page(tui::console(), section);
  } else {
    tui::console().print(section);
  }
}

}  // namespace qorvane::ui
