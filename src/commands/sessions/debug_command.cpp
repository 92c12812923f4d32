/*
 * Implements `/debug` over the runtime's in-memory log. Without arguments it opens a browser, with
 * `clear` it empties the log, with a number it prints one entry as panels, and with a number and a
 * file name it exports that many entries. The small helpers at the top shorten and format fields
 * for these views, and the views drop parts that come out empty. An entry with a request body is
 * treated as a model step, the others as commands that were run.
 */
#include <algorithm>

#include "base/lists.hpp"
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "runtime/debug_log.hpp"
#include "safety/display_redaction.hpp"
#include "tui/widgets.hpp"
#include "ui/browser/details.hpp"
#include "ui/browser/resource_browser.hpp"

namespace qorvane::commands {
namespace {

using runtime::DebugEntry;
using runtime::DebugEntryPtr;
using tui::console;

// Limits the browser's list only; `/debug <N>` can still reach entries beyond it.
constexpr size_t browsed_entries = 50;

bool is_model_step(const DebugEntry& entry) { return !entry.request_body.empty(); }
std::string shown_input(const DebugEntry& entry) { return first_chars(entry.user_input, 3000); }
std::string shown_reply(const DebugEntry& entry) { return first_chars(entry.reply, 1500); }
std::string prompt_preview(const DebugEntry& entry) {
  return first_chars(entry.request_body["promptPreview"].text(), 500);
}
std::string raw_response(const DebugEntry& entry) {
  // An empty value gives no text, because its printed JSON form would count as content and keep an
  // empty section alive.
  return entry.response_raw.empty() ? "" : entry.response_raw.pretty();
}

std::string billing_text(const DebugEntry& entry) {
  if (entry.billing.empty()) return {};
  // The amounts are kept in cents: a cost of 125 prints as $1.25.
  return fmt::format("${:.2f} (balance ${:.2f})", entry.billing["costCents"].as_double() / 100,
                     entry.billing["balanceCents"].as_double() / 100);
}

// The unit follows each number and the separator stands between pairs: " chars" and ", " give
// "terminal=120 chars, conversation=80 chars", while an empty unit and a space give "terminal=120
// conversation=80".
std::string context_sizes(const DebugEntry& entry, std::string_view unit, std::string_view separator) {
  Strings sizes;
  for (const char* part : {"terminal", "conversation", "memory", "terminals", "prompt"}) {
    sizes.push_back(fmt::format("{}={}{}", part, entry.context_sizes[part].as_int(), unit));
  }
  return join(sizes, separator);
}

/// Empty without a text.
std::string headed(std::string_view heading, const std::string& text) {
  return text.empty() ? "" : std::string(heading) + text;
}

// Takes entries from the front of the log and relies on the order in which the runtime returns
// them. `show_debug_detail` indexes the same list, so entry 1 of an export is also `/debug 1` as
// long as the log has not changed.
std::vector<DebugEntryPtr> newest_entries(size_t count) {
  std::vector<DebugEntryPtr> entries = runtime::get_debug_logs();
  keep_first(entries, count);
  return entries;
}

std::string export_text(const DebugEntry& entry, size_t number) {
  const bool step = is_model_step(entry);
  // Sections that are empty vanish together with their heading, so a command run has no context
  // sizes or prompt preview. The `[Done]` line is there for both kinds. In the header, `{0}` is
  // used twice to draw the rule above and below.
  const std::string sections = join_present(
      {fmt::format("{0}\nEntry #{1}  Loop #{2}  {3}  Path: {4}\n{0}", repeat("=", 60), number, entry.loop,
                   entry.timestamp, entry.current_path),
       headed("[User Input]\n", shown_input(entry)),
       step ? "[Context Sizes] " + context_sizes(entry, "", " ") + "\n\n[Prompt Preview]\n" + prompt_preview(entry)
            : "",
       headed("[AI Reply]\n", shown_reply(entry)), headed("[Command]\n", entry.command),
       "[Done] " + Json(entry.done).literal(), entry.error ? "[Error] true" : "",
       headed("[Billing] ", billing_text(entry)),
       entry.exec_command.empty()
           ? ""
           : fmt::format("[Executed] {}\n[Return Code] {}", entry.exec_command, entry.exec_returncode),
       headed("[Stdout]\n", entry.exec_stdout), headed("[Stderr]\n", entry.exec_stderr),
       headed("[Raw Response]\n", first_chars(raw_response(entry), 2000))},
      "\n\n");
  return sections + "\n";
}

void export_entries(size_t count, const Path& file, bool raw) {
  Strings texts;
  // The number is taken before the text is appended, so the first entry gets 1.
  for (const DebugEntryPtr& entry : newest_entries(count)) texts.push_back(export_text(*entry, texts.size() + 1));
  if (texts.empty()) return console().print("[yellow]No debug entries to save.[/]");
  try {
    make_dirs(file.parent_path());
    // Redaction runs once over the joined text, just before writing, and only `--raw` skips it.
    // Mode 0600 keeps the file readable by its owner alone, since even redacted logs hold prompts
    // and output.
    write_bytes(file, raw ? join(texts, "\n") : safety::redact_sensitive_text(join(texts, "\n")), 0600);
  } catch (const OsError& error) {
    return console().print_format("[red]Could not save debug entries to {}: {}[/]", file, error.what());
  }
  console().print_format("[green]Saved {} to {}[/]", count_noun(std::ssize(texts), "debug entry", "debug entries"),
                         file);
  console().print(raw ? "[yellow]Raw export may contain credentials or private content.[/]"
                      : "[dim]Common credential fields were redacted. Use --raw only when necessary.[/]");
}

void export_command(int64_t count, const Invocation& call) {
  // Starting at the third word needs at least two arguments, which `cmd_debug` checks before it
  // calls. After the number and the file name only `--raw` is accepted.
  const auto extra =
      std::find_if(call.args.begin() + 2, call.args.end(), [](const auto& word) { return word != "--raw"; });
  if (count > 0 && extra == call.args.end()) {
    // No unexpected word was found, so a third word can only be `--raw`.
    return export_entries(static_cast<size_t>(count), absolute_path(expand_user(call.arg(1))), call.args.size() > 2);
  }
  // `extra` is dereferenced only for a positive count; the check above can then have failed only
  // because it points at a real word.
  console().print_format("[red]Error: {}[/]\nUsage: /debug <N> <filename>",
                         count > 0 ? fmt::format("unexpected argument '{}'", *extra) : "N must be greater than 0");
}

/// Parts are a blank line apart; a panel without any is left out.
void print_panel(std::string_view title, const Strings& parts, std::string_view last_markup = {}) {
  // Logged text is escaped, so that brackets in it, such as "[red]", are printed and not taken as
  // styling. `last_markup` is joined after the escaping and keeps its styling; pass fixed markup
  // there, not logged text.
  const std::string body = join_present({tui::escape(join_present(parts, "\n\n")), std::string(last_markup)}, "\n\n");
  if (!body.empty()) console().print(tui::InlineSection(std::string_view(body), title));
}

void print_model_step(const DebugEntry& entry) {
  print_panel("Request Payload", {"Message:\n" + first_chars(entry.request_body["message"].text(), 2000),
                                  "Context sizes: " + context_sizes(entry, " chars", ", "),
                                  "Prompt Preview (first 500 chars):\n" + prompt_preview(entry)});
  print_panel("AI Response",
              {headed("Reply:\n", shown_reply(entry)), headed("Command: ", entry.command),
               "Done: " + Json(entry.done).literal(), headed("Billing: ", billing_text(entry))},
              entry.error ? "[red]Error occurred[/]" : "");
  print_panel("Raw Response JSON", {first_chars(raw_response(entry), 2000)});
}

void show_debug_detail(int64_t number) {
  const std::vector<DebugEntryPtr> entries = runtime::get_debug_logs();
  // The range is checked while the number is still signed. A 0 or a negative number would
  // otherwise become a huge index after the cast below.
  if (number < 1 || number > std::ssize(entries)) return console().print_format("[red]Entry #{} not found.[/]", number);
  const DebugEntry& entry = *entries[static_cast<size_t>(number - 1)];
  print_panel(fmt::format("Debug Entry #{}", number),
              {fmt::format("#{} — {}   Path: {}", entry.loop, entry.timestamp, entry.current_path)});
  print_panel("User Input", {shown_input(entry)});
  if (is_model_step(entry)) print_model_step(entry);
  // This does not depend on the kind of entry: a model step that also records an executed command
  // gets both groups of panels.
  if (entry.exec_command.empty()) return;
  print_panel("Command Execution",
              {fmt::format("Executed: {}\nReturn code: {}", entry.exec_command, entry.exec_returncode) +
                   headed("\nSession: ", entry.session_command),
               headed("Stdout:\n", entry.exec_stdout), headed("Stderr:\n", entry.exec_stderr)});
}

std::vector<ui::UIItem> debug_rows() {
  std::vector<ui::UIItem> rows;
  for (const DebugEntryPtr& entry : newest_entries(browsed_entries)) {
    const bool step = is_model_step(*entry);
    // A model step is titled by its reply, or by its command when the reply is empty. A command
    // run is titled by what was executed, then by its reply.
    const std::string title =
        step ? or_default(entry->reply, entry->command)
             : or_default(entry->exec_command, or_default(entry->reply, "(no output)"));  // a failure has its text
    // A nonzero return code marks the row as failed even when the entry's error flag is not set.
    const bool failed = entry->error || entry->exec_returncode != 0;
    // The row's position is part of the key because several entries may share a timestamp and a
    // loop number; for loop 3 the keys then end in "-3-0" and "-3-1".
    rows.push_back({.key = fmt::format("{}-{}-{}", entry->timestamp, entry->loop, rows.size()),
                    .title = or_default(first_chars(collapse_spaces(title), 110), "(no response)"),
                    .subtitle = join_present({last_chars(entry->timestamp, 19), entry->current_path}, " · "),
                    .status = failed ? "error" : "",
                    .status_style = failed ? "class:error" : "class:muted",
                    .badge = step ? "AI" : "CMD",
                    .payload = entry,
                    .search_text = join(Strings{entry->user_input, entry->exec_stdout, entry->exec_stderr}, " ")});
  }
  return rows;
}

ui::UIDetail debug_detail(const ui::UIItem& row) {
  // The cast must name the exact type that `debug_rows` stored in the payload; with another type
  // it throws `std::bad_any_cast`.
  const DebugEntry& entry = *std::any_cast<const DebugEntryPtr&>(row.payload);
  // The order here is the order on screen. Unlike the printed panels and the export, these texts
  // are not shortened.
  std::vector<std::pair<std::string, std::string>> sections{
      {"USER INPUT", entry.user_input},
      {"REQUEST", entry.request_body["message"].text()},
      {"CONTEXT", is_model_step(entry) ? entry.context_sizes.pretty() : ""},
      {"PROMPT PREVIEW", entry.request_body["promptPreview"].text()},
      {"AI RESPONSE", entry.reply},
      {"TOOL CALLS", entry.command},
      {"COMMAND", entry.exec_command},
      {"OUTPUT", entry.exec_stdout},
      {"STDERR", entry.exec_stderr},
      {"RAW RESPONSE", raw_response(entry)}};
  // Removes what the entry does not have, so a quiet command may be left with just its COMMAND
  // section.
  std::erase_if(sections, [](const auto& section) { return section.second.empty(); });
  return ui::multisection_detail(fmt::format("Debug #{}", entry.loop), sections,
                                 join_present({entry.timestamp, entry.current_path}, " · "));
}

void cmd_debug(Invocation& call) {
  if (call.args.empty()) {
    return ui::browse({.title = "Debug Activity",
                       .load_items = debug_rows,
                       .load_detail = debug_detail,
                       .empty_message = "No debug entries yet. Run an AI command first.",
                       .presentation = ui::Presentation::timeline,
                       .pane_labels = {{"ACTIVITY", "EVENT DETAIL"}}});
  }
  // Tested before the number, since "clear" would otherwise be reported as an invalid entry
  // number.
  if (call.subcommand() == "clear") {
    runtime::clear_debug_logs();
    return console().print("[green]Debug log cleared.[/]");
  }
  if (const auto number = parse_int(call.arg(0))) {
    // A second word changes what the number means: `/debug 3` shows entry 3 alone, while `/debug 3
    // out.txt` writes the first three entries.
    return call.args.size() > 1 ? export_command(*number, call) : show_debug_detail(*number);
  }
  console().print_format(
      "[red]Invalid entry number: {}[/]\nUse /debug to browse entries. /debug <N> <file> to save to file.",
      call.arg(0));
}

}  // namespace

void register_debug_command() { register_command("/debug", {cmd_debug}); }

}  // namespace qorvane::commands
