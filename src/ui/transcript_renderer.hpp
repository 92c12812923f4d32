#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/json.hpp"
#include "tui/console.hpp"
#include "ui/output_blocks.hpp"
#include "ui/transcript_rows.hpp"

namespace qorvane::ui {

struct TranscriptOptions {
  int depth = 0;  ///< of the agent being drawn
  std::function<int()> fold_limit = tool_output_fold;
  /// Draws a command with its output. The default is the command block, on the renderer's console.
  std::function<void(const CommandOutput&)> command_block;
};

/// Draws the messages of a conversation, live and in a replay alike. For one thread.
class TranscriptRenderer {
 public:
  explicit TranscriptRenderer(tui::Console& console, TranscriptOptions options = {});

  /// One message. Successful reads gather into one row, which is printed by `flush` or by the next thing drawn.
  void event(const Json& message);
  /// Replays a history and flushes.
  void events(std::span<const Json> history);
  void flush();

  void assistant(std::string_view content);
  void command_block(std::string_view command, int returncode, std::string_view output);
  void rule();
  void diff(std::string_view diff_text);

 private:
  void user_line(const Json& message);
  void context_line(const Json& message);
  void tool_event(const Json& event);
  void thought(const Json& event);
  void folded_output(std::string_view output, int64_t all_lines);

  tui::Console& console_;
  TranscriptOptions options_;
  ReadCategory read_category_ = ReadCategory::read;
  Strings read_hints_;
};

}  // namespace qorvane::ui
