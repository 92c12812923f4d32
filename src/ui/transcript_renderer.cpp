/*
 * Draws chat messages on the console, one by one or as a whole history, after bringing each into
 * its present form. Successful reads are not drawn at once: their hints gather until something
 * else has to be printed, and then appear as one row. Whatever prints must therefore flush first,
 * or the reads would show up below later output. The history loop flushes at its end; a caller
 * that feeds single events has to do so itself.
 */
#include "ui/transcript_renderer.hpp"

#include "tui/fit.hpp"
#include "tui/symbols.hpp"
#include "ui/transcript_event.hpp"

namespace qorvane::ui {
namespace {

using tui::Text;

// Asked only about successful calls, like the quiet reads below; a failed call of either kind gets
// a row of its own.
bool is_silent(std::string_view tool) {
  return is_one_of(tool, {"task.get", "task.list", "task.create", "task.update"});
}

bool is_quiet_read(std::string_view tool) {
  return is_one_of(tool, {"fs.read", "memory.get", "memory.search", "fs.ls", "fs.grep", "fs.list"});
}

bool is_shell_line(const Json& message) {
  return message["role"].str() == "user" && message["input_kind"].str() == "shell";
}

}  // namespace

TranscriptRenderer::TranscriptRenderer(tui::Console& console, TranscriptOptions options)
    : console_(console), options_(std::move(options)) {}

void TranscriptRenderer::event(const Json& stored) {
  const auto normalized = normalize_event(stored);
  if (!normalized) return;
  const Json& message = *normalized;
  const std::string role = message["role"].text();
  // Leaves before the flush, because a read may still join the open group.
  if (role == "tool") return tool_event(message);

  flush();
  const std::string content = message["content"].text();
  if (role == "user") {
    user_line(message);
  } else if (role == "assistant") {
    assistant(content);
  } else if (role == "knowledge") {
    context_line(message);
  } else if (role == "shell") {
    const Json& status = message["returncode"];
    // A return code that is missing or not an integer is passed on as -1.
    command_block(message["command"].text(), status.is_int() ? static_cast<int>(status.as_int()) : -1, content);
  } else {
    console_.print_text(role + " · " + content, "muted");
  }
}

void TranscriptRenderer::events(std::span<const Json> history) {
  for (size_t i = 0; i < history.size(); ++i) {
    // A shell command typed by the user and its result are two messages but one block. The command
    // is copied into the result, and the extra step skips the message already drawn. Without a
    // result right after it, the command is shown as a user line.
    if (is_shell_line(history[i]) && i + 1 < history.size() && history[i + 1]["role"].str() == "shell") {
      event(Json(history[i + 1]).set("command", history[i]["content"]));
      ++i;
    } else {
      event(history[i]);
    }
  }
  flush();
}

void TranscriptRenderer::flush() {
  // The exchange empties the list as it hands the hints over, so a repeated flush prints nothing.
  if (!read_hints_.empty()) bg_print(console_, read_group_row(read_category_, std::exchange(read_hints_, {})));
}

void TranscriptRenderer::assistant(std::string_view content) {
  flush();
  print_markdown(console_, content.empty() ? "*(empty)*" : content);
}

void TranscriptRenderer::command_block(std::string_view command, int returncode, std::string_view output) {
  flush();
  const CommandOutput run{std::string(command), returncode, std::string(output), options_.depth};
  // A callback set in the options replaces the drawing on the console.
  if (options_.command_block) {
    options_.command_block(run);
  } else {
    display_command_output(run, console_);
  }
}

void TranscriptRenderer::rule() {
  flush();
  console_.rule("muted");
}

void TranscriptRenderer::diff(std::string_view diff_text) {
  flush();
  emit_simple_diff(console_, diff_text, options_.depth, options_.fold_limit());
}

void TranscriptRenderer::user_line(const Json& message) {
  console_.print(Text("\n")
                     .add(tui::symbols::TREE_VERT, "accent")
                     .add(" ")
                     .add(is_shell_line(message) ? "!" : tui::symbols::INFO, "success")
                     .add(" " + message["content"].text()));
}

void TranscriptRenderer::context_line(const Json& message) {
  const std::string text = collapse_spaces(message["content"].text());
  // The label takes 14 columns and two more stay free: a console of 80 leaves 64 cells for the
  // text. Below 36 columns the minimum of 20 applies.
  console_.print_text("  › context · " + tui::crop_cells(text, std::max(20, console_.width() - 16)), "muted");
}

void TranscriptRenderer::tool_event(const Json& event) {
  const std::string& tool = event["tool_name"].str();
  if (event["ok"].truthy()) {
    if (is_silent(tool)) return;
    if (tool == "think") return thought(event);
    if (tool == "task.complete") {
      // A summary is carried by the final reply.
      if (is_blank(event["extra"]["complete_summary"].text())) rule();
      return;
    }
    if (is_quiet_read(tool)) {
      // The flush must precede the assignment, since it draws the waiting hints under the old
      // category.
      if (read_category(tool) != read_category_) flush();
      read_category_ = read_category(tool);
      read_hints_.push_back(tool_hint(event));
      return;
    }
  }
  flush();
  bg_print(console_, tool_row(event, console_.width()));
  if (tool == "shell.exec") {
    const std::string output = strip_ansi(event["content"].text());
    const int64_t kept_lines = output.empty() ? 0 : static_cast<int64_t>(count_of(output, "\n")) + 1;
    const int64_t all_lines = event["extra"]["lines"].as_int();
    // With 5000 lines recorded and 120 kept, 5000 is passed on; if no more were recorded than
    // kept, 0 says that the output is complete.
    folded_output(output, all_lines > kept_lines ? all_lines : 0);
  }
  diff(event["diff"].str());
}

void TranscriptRenderer::thought(const Json& event) {
  flush();
  const Json& extra = event["extra"];
  std::vector<Text> rows;
  // A row would cut a long line at the edge: it wraps under its own indent instead.
  const int room = std::max(console_.width() - 2, 8);
  // Folding comes before wrapping, so the limit applies to the thought's own lines and not to the
  // rows they wrap into. A missing thought falls back on the summary.
  for (const auto& line :
       tui::fold_lines(trim(extra["thought"].str_or(event["summary"].str())), options_.fold_limit())) {
    for (const std::string& part : tui::wrap_text(line, room)) {
      // Only the first row gets the dot; the others start with a space to keep the indent.
      rows.push_back(Text(rows.empty() ? tui::symbols::DOT_HALF : " ", "muted").add(" ").add(part, "dim"));
    }
  }
  if (const std::string& question = extra["question"].str(); !question.empty()) {
    const int64_t places = extra["count"].as_int();
    // A count of 2 reads "2 place(s) in the session record", and 0 reads "not in the session
    // record".
    rows.emplace_back(
        fmt::format("  ? {} · {} in the session record", tui::crop_cells(question, std::max(20, console_.width() - 8)),
                    places > 0 ? fmt::format("{} place(s)", places) : "not"),
        "muted");
  }
  bg_print(console_, rows);
}

/// Output within the limit is not repeated: the row's tail counts its lines. Of an output kept only in part
/// (`all_lines` above 0), the preview shows the start of what was kept, and says that the output went on.
void TranscriptRenderer::folded_output(std::string_view output, int64_t all_lines) {
  const int limit = options_.fold_limit();
  const bool folded = std::ssize(tui::non_blank_lines(output)) > limit;
  // With a limit of 5, three complete lines print nothing, while three kept lines of 900 are shown
  // with the note "a part of 900 lines". A limit of 0 or less turns the preview off in both cases.
  if (limit <= 0 || (!folded && all_lines == 0)) return;
  std::vector<Text> rows;
  for (const std::string& line : tui::fold_lines(output, limit)) rows.emplace_back("    " + line, "muted");
  if (all_lines > 0) {
    rows.emplace_back(
        fmt::format("    … shown: {} of {} lines", folded ? "the start and a later part" : "a part", all_lines),
        "muted");
  }
  bg_print(console_, rows);
}

}  // namespace qorvane::ui
