/*
 * Shows evidence of what tools did: one command switches detail recording and browses a recorded
 * conversation, the other explains a recent tool failure. For browsing, the traces are read from
 * the chat history and each item becomes a row that carries its own `TraceItem`; the browser later
 * passes a row back to `trace_detail`, which builds the pane from that payload alone. Failures
 * come from a separate list held by the runtime, and their command, error and output are redacted
 * before they are printed.
 */
#include <algorithm>

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/tool_failures.hpp"
#include "safety/display_redaction.hpp"
#include "tools/trace.hpp"
#include "tui/widgets.hpp"
#include "ui/browser/details.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::commands {
namespace {

using tools::TraceItem;
using tui::console;

ui::UIItem trace_row(const TraceItem& item, size_t position) {
  // The payload is a copy of the item, so a row stays valid on its own.
  ui::UIItem row{.key = std::to_string(position), .payload = item};
  if (item.kind == TraceItem::Kind::ai) {
    row.badge = "AI";
    // Spaces are collapsed before the cut, so line breaks and indentation do not use up the 100
    // characters.
    row.title = first_chars(collapse_spaces(item.message["content"].text()), 100);
    row.subtitle = "Assistant output";
    return row;
  }
  const Json& trace = item.message["trace"];
  // Falls back from the display name to the tool's id, then to a plain word, so the badge is
  // filled even for a sparse trace.
  row.badge = trace["display_name"].str_or(trace["tool"].str_or("Tool"));
  row.title = item.message["summary"].str_or(trace["path"].str_or("(no target)"));
  row.subtitle = fmt::format("{:g}s", trace["elapsed_seconds"].as_double());
  // A null code is left out, so a tool that recorded none does not appear to have ended with one.
  if (!trace["returncode"].is_null()) row.subtitle += " · exit " + trace["returncode"].text();
  row.status = trace["ok"].truthy() ? "" : "failed";
  row.status_style = "class:error";
  row.search_text = trace["content"].text();
  return row;
}

/// The whole file, opened at its first change.
void show_file_change(ui::UIDetail& detail, const Json& trace) {
  using Style = tools::FileRow::Style;
  const auto rows = tools::full_file_diff(trace["before"].str(), trace["after"].str());
  detail.kind = ui::DetailKind::diff;
  for (const tools::FileRow& row : rows) {
    ui::UILine& line = detail.lines.emplace_back(ui::UILine{row.text});
    if (row.style != Style::same) line.style = row.style == Style::added ? ui::added_style : ui::deleted_style;
  }
  const auto change = std::ranges::find_if(rows, [](const tools::FileRow& row) { return row.style != Style::same; });
  if (change != rows.end()) detail.start_line = static_cast<int>(change - rows.begin());
  // No rows means the diff had nothing to show, so the recorded content is shown instead.
  if (rows.empty()) detail.lines.push_back({trace["content"].str_or("(no content)")});
}

ui::UIDetail trace_detail(const ui::UIItem& row) {
  // Every row given to this function must come from `trace_row`: `any_cast` throws when the
  // payload is of another type.
  const auto& [kind, message] = std::any_cast<const TraceItem&>(row.payload);
  if (kind == TraceItem::Kind::ai)
    return ui::text_detail("AI", message["content"].text(), row.subtitle, ui::TextKind::markdown);
  const Json& trace = message["trace"];
  ui::UIDetail detail{.title = trace["path"].str_or(message["summary"].str_or(row.badge)), .subtitle = row.badge};
  if (tools::is_file_mutation_tool(trace["tool"].str())) {
    show_file_change(detail, trace);
    return detail;
  }
  std::string content = trace["content"].str_or("(no output)");
  // The command is put above its output as at a prompt: `ls` gives `$ ls`, a blank line, then what
  // it printed.
  if (const std::string& command = trace["arguments"]["command"].str();
      trace["tool"].str() == "shell.exec" && !command.empty()) {
    content = fmt::format("$ {}\n\n{}", command, content);
  }
  // Tested on the finished text, so shell output that happens to be JSON still counts as plain
  // text, because `$` comes first when a command was put above it.
  const bool code = starts_with_any(trim_view(content), {"{", "["});
  return ui::text_detail(detail.title, content, detail.subtitle, code ? ui::TextKind::json : ui::TextKind::text);
}

/// `number` counts from the newest turn.
void browse_detail_trace(const runtime::ChatHistory& history, int64_t number) {
  const auto turns = history.read(tools::conversation_traces);
  if (turns.empty()) return console().print("[yellow]No conversations are available.[/]");
  // The pointer arithmetic below relies on this range. The signed size keeps a negative number
  // from turning into a large unsigned one.
  if (number < 1 || number > std::ssize(turns)) {
    return console().print_format("[red]Conversation #{} does not exist (available: 1-{}).[/]", number, turns.size());
  }
  // With five turns, 1 gives the last element and 5 the first.
  const tools::TracedConversation& turn = *(turns.end() - number);
  // Recording that was off and recording that caught nothing are told apart, because only the
  // first can be helped by `/detail on`.
  if (!turn.enabled) {
    return console().print_format(
        "[yellow]Conversation #{} has no detail trace. Use /detail on before starting a conversation.[/]", number);
  }
  if (turn.items.empty()) {
    return console().print_format("[yellow]Conversation #{} contains no recorded tool calls or AI output.[/]", number);
  }
  std::vector<ui::UIItem> rows;
  // The current size serves as position, so the keys run 0, 1, 2 and are unique within the list.
  for (const TraceItem& item : turn.items) rows.push_back(trace_row(item, rows.size()));
  // The loader refers to the local `rows` and copies them at each call, so it must not be kept
  // beyond this function.
  ui::browse({.title = fmt::format("Detail Trace #{} · {}", number, first_chars(collapse_spaces(turn.prompt), 70)),
              .load_items = [&] { return rows; },
              .load_detail = trace_detail,
              .empty_message = "No recorded tool calls or AI output.",
              .presentation = ui::Presentation::timeline,
              .pane_labels = {{"EVENTS", "RAW EVIDENCE"}}});
}

void cmd_detail(Invocation& call) {
  const std::string word = call.subcommand();
  if (call.args.empty()) {
    console().print_format("[dim]Detail recording is {}. Use /detail on|off or /detail trace [N].[/]",
                           foundation::config_flag("detail") ? "on" : "off");
  } else if (call.args.size() == 1 && is_one_of(word, {"on", "off"})) {
    // The first call changes the running configuration, the second stores the same choice as a UI
    // preference.
    foundation::set_runtime_config("detail", word == "on");
    foundation::preferences::set_ui_preference("detail", word == "on");
    console().print_format("[green]Detail recording {}. Live tool display is unchanged.[/]", word);
  } else if (word != "trace") {
    console().print_text("Usage: /detail [on|off|trace [N]]", "red");
  } else if (const auto number = parse_int(or_default(call.arg(1), "1"))) {
    browse_detail_trace(*call.repl.chat_history, *number);
  } else {
    console().print_text("Usage: /detail trace [N]", "red");
  }
}

void explain(const runtime::ToolFailure& failure) {
  constexpr size_t tail_lines = 6;
  const std::string error = safety::redact_sensitive_text(or_default(failure.error, "Tool failed"));
  const std::pair<std::string_view, std::string> fields[]{
      {"Tool", or_default(failure.display_name, or_default(failure.tool, "tool"))},
      {"Scope", or_default(failure.agent_id, "primary") + "@" + or_default(failure.terminal, "temporary")},
      {"Elapsed", fmt::format("{:.1f}s", failure.elapsed_seconds)},
      {"Recovery", or_default(failure.recovery, "none")},
      {"Command", safety::redact_sensitive_text(or_default(failure.command, "(none)"))},
      {"Error", error}};
  Strings lines;
  for (const auto& [label, value] : fields) lines.push_back(tui::markup("[muted]{:<9}[/] {}", label, value));
  // Error and tail are compared after both were redacted and trimmed, so a tail that only repeats
  // the error is not printed twice.
  if (const std::string tail = trim(safety::redact_sensitive_text(failure.output_tail));
      !tail.empty() && tail != trim(error)) {
    lines.emplace_back("[muted]Output tail[/]");
    const Strings output = split_lines(tail);
    // Only the last six lines are kept. They are escaped one by one because the joined text is
    // read as markup.
    for (const std::string& line : last_items(output, tail_lines)) {
      lines.push_back("  " + tui::escape(line));
    }
  }
  console().print(tui::InlineSection(std::string_view(join(lines, "\n")), "Why the last tool failed"));
}

void cmd_why(Invocation& call) {
  const std::string selector = to_lower(trim(call.arg(0)));
  // A number picks from the complete list, while any other text first narrows it to failures that
  // mention the text.
  const bool numbered = is_digits(selector);
  std::vector<runtime::ToolFailure> failures = runtime::get_recent_tool_failures();
  std::erase_if(failures, [&](const runtime::ToolFailure& failure) {
    // The line break between the fields keeps a match from running across two of them: tool `ab`
    // and display name `cd` do not match `bc`.
    const Strings names{failure.tool, failure.display_name, failure.terminal, failure.agent_id};
    return !numbered && !contains(to_lower(join(names, "\n")), selector);
  });
  if (failures.empty()) return console().print("[muted]No matching tool failure is available in this process.[/]");
  // Digits too large to parse become 0, which the range check refuses. A text selector explains
  // the first match that is left.
  const int64_t number = numbered ? parse_int(selector).value_or(0) : 1;
  if (number < 1 || number > std::ssize(failures)) {
    return console().print_format("[error]No failure #{}. There are {} matching failures.[/]", selector,
                                  failures.size());
  }
  explain(failures[static_cast<size_t>(number - 1)]);
}

}  // namespace

void register_trace_commands() {
  register_command("/detail", {cmd_detail});
  register_command("/why", {cmd_why});
}

}  // namespace qorvane::commands
