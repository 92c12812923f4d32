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

constexpr size_t terminal_tail_lines = 6;
constexpr size_t diff_line_chars = 118;
constexpr size_t paged_above_chars = 2000;

std::string indent_of(int depth) { return repeat("  ", std::max(depth, 0)); }

Text diff_row(const DiffLine& line, const std::string& indent) {
  const std::string number = fmt::format("{:>4} ", line.number);
  Text row(indent);
  if (line.is_change()) {
    const bool added = line.kind == DiffLine::Kind::added;
    return row.add(number, added ? "accent.dim" : "error")
        .add("┃" + first_chars(line.text, diff_line_chars), added ? "success" : "error");
  }
  return row.add(number, "muted")
      .add("│ ", "rule")
      .add(first_chars(remove_prefix(line.text, " "), diff_line_chars), "muted");
}

}  // namespace

int tool_output_fold() {
  return static_cast<int>(std::clamp<int64_t>(foundation::config_int("tool_output_fold"), 0, INT32_MAX));
}

std::string fmt_elapsed(double seconds) {
  if (seconds <= 0) return "";
  if (seconds < 1) return fmt::format("{:.0f}ms", seconds * 1000);
  if (seconds < 60) return fmt::format("{:.1f}s", seconds);
  const auto whole = static_cast<int64_t>(seconds);
  return fmt::format("{}{}m{}s", whole >= 3600 ? fmt::format("{}h", whole / 3600) : "", whole / 60 % 60, whole % 60);
}

void emit_block(const OutputBlock& block, tui::Console& console) {
  const std::string indent = indent_of(block.depth);
  Text header = Text(indent).add("▌", block.status_style).add(" ").add(ellipsize(block.title, 80), "bold");
  if (!block.status_label.empty()) header.add("  ").add(block.status_label, block.status_style);
  if (!block.meta.empty()) header.add("  ").add(block.meta, "muted");
  std::vector<Text> rows{header};
  for (const std::string& line : block.preview) rows.emplace_back(indent + "  " + line, block.line_style);
  bg_print(console, rows);
}

void display_command_output(const CommandOutput& run, tui::Console& console) {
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

void display_sub_terminal_preview(std::string_view command, std::string_view output, int depth, bool alive,
                                  tui::Console& console) {
  Strings lines = tui::non_blank_lines(strip_ansi(output));
  std::string meta = alive ? "running" : "exited";
  if (lines.size() > terminal_tail_lines) {
    meta += fmt::format(" · {}L", lines.size());
    lines.erase(lines.begin(), lines.end() - terminal_tail_lines);
  } else if (lines.empty() && alive) {
    meta += " · no output";
  }
  emit_block({.title = std::string(command),
              .status_label = alive ? "RUNNING" : "EXITED",
              .status_style = alive ? "warning" : "muted",
              .meta = meta,
              .preview = std::move(lines),
              .depth = depth},
             console);
}

void display_file_diff(std::string_view path, std::string_view diff_text, int depth, tui::Console& console) {
  std::vector<DiffLine> lines = classify_diff(diff_text);
  std::erase_if(lines, [](const DiffLine& line) { return !line.in_hunk || line.kind == DiffLine::Kind::hunk_header; });

  const std::string indent = indent_of(depth);
  std::vector<Text> rows;
  for (const DiffLine& line : lines) rows.push_back(diff_row(line, indent));
  const int limit = tool_output_fold();
  tui::fold_middle(rows, limit > 0 ? limit : default_diff_cap, [&](size_t hidden) {
    return Text(fmt::format("{}     … {} more line(s) · /debug for full", indent, hidden), "muted");
  });
  rows.insert(rows.begin(),
              Text(indent).add("▍ ", "accent").add(ellipsize(path, 70), "bold").add("  ").add(change_counts(lines)));
  bg_print(console, rows);
}

void print_long_panel(std::string_view content, std::string_view title) {
  const tui::InlineSection section(content.empty() ? "(empty)" : content, title);
  if (char_count(content) > paged_above_chars && tui::stdin_is_terminal()) {
    tui::page(tui::console(), section);
  } else {
    tui::console().print(section);
  }
}

}  // namespace qorvane::ui
