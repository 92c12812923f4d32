#include "terminal/tools/terminal_io.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "runtime/context_budget.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/seams.hpp"
#include "runtime/terminals.hpp"
#include "runtime/triggers.hpp"
#include "terminal/descendants.hpp"
#include "terminal/shell_text.hpp"
#include "terminal/viewport.hpp"

namespace qorvane::terminal {
namespace {

QORVANE_ERROR(InterruptedError, Error);

constexpr Seconds read_wait = 200ms;

std::string reader_of(const ToolCtx& ctx) { return or_default(ctx.agent_id, "_default"); }

ToolResult has_no_session(const std::string& name) {
  return tool_error(fmt::format("terminal '{}' has no session", name));
}

/// The part of the unread output that fits one result.
struct Page {
  std::string text;
  size_t cursor = 0;  ///< where the next read continues
  size_t resume = 0;  ///< where the dropped part begins
  size_t dropped = 0;
};

Page cut_page(const runtime::OutputSlice& unread, size_t limit, bool head_first) {
  const size_t length = unread.end - unread.start;
  if (length <= limit) return {.text = unread.text, .cursor = unread.end};
  const size_t next = unread.start + limit;
  if (head_first) return {first_chars(unread.text, limit), next, next, length - limit};
  return {last_chars(unread.text, limit), unread.end, unread.start, length - limit};
}

/// Notes the end of the terminal's process on its record, and returns the exit code when it is known.
std::optional<int> record_completion(const NamedTerminal& terminal) {
  const int status = terminal.session->returncode();
  const runtime::RegistryLock lock = runtime::lock_registry();
  if (!terminal.record->completed_at) terminal.record->completed_at = unix_time();
  return terminal.record->returncode = status >= 0 ? std::optional(status) : std::nullopt;
}

ToolResult read_page(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx, Seconds wait) {
  runtime::ShellSession& session = *terminal.session;
  const auto start = whole_arg(args, "cursor", static_cast<int64_t>(read_cursor(session, reader_of(ctx))));
  const auto max_chars = whole_arg(args, "max_chars", 0);
  if (!start || !max_chars) return tool_error("cursor and max_chars must be integers");
  const auto position = static_cast<size_t>(std::max<int64_t>(0, *start));
  const int64_t limit = *max_chars != 0 ? *max_chars : runtime::tool_result_chars("terminal.read", ctx.state.get());
  const bool head_first = !args["cursor"].is_null();

  await_output(session, position, wait);
  // Asked before the output is taken, so that "completed" never comes without the last of it.
  const bool alive = session.is_alive();
  const Page page =
      cut_page(session.output_slice(position), static_cast<size_t>(std::max<int64_t>(1, limit)), head_first);
  set_read_cursor(session, reader_of(ctx), page.cursor);

  const std::string text = trim(strip_control_sequences(scrub_marker_noise(page.text)));
  ToolResult result = tool_ok(or_default(text, "(no new output)"), {{"status", alive ? "running" : "completed"},
                                                                    {"completed", !alive},
                                                                    {"new_output", text},
                                                                    {"cursor", page.cursor},
                                                                    {"truncated", page.dropped > 0},
                                                                    {"alive", alive},
                                                                    {"terminal", terminal.name}});
  if (const auto code = alive ? std::nullopt : record_completion(terminal)) result.set("returncode", *code);
  if (page.dropped == 0) return result;
  result.set("dropped_chars", page.dropped).set("resume_cursor", page.resume);
  result.set("result", head_first ? fmt::format("{}\n...[{} more chars - continue with cursor={}]...", text,
                                                page.dropped, page.resume)
                                  : fmt::format("...[{} chars skipped - read them with cursor={}]...\n{}", page.dropped,
                                                page.resume, text));
  return result;
}

/// Returns when the process has ended or has been silent for `timeout`.
void wait_while_active(runtime::ShellSession& session, Seconds timeout, Seconds interval, const Event& abort) {
  size_t seen = session.output_total();
  Deadline silence(timeout);
  while (true) {
    if (abort.is_set()) throw InterruptedError("interrupted by user");
    session.read_output(0s);
    if (!session.is_alive()) return;
    if (const size_t total = session.output_total(); std::exchange(seen, total) != total) silence = Deadline(timeout);
    if (silence.expired() || timeout == 0s) return;
    session.wait_for_end(std::min(interval, silence.remaining()), abort);
  }
}

/// What the caller types may print a line that the terminal's trigger matches, and so wake whom it notifies.
std::optional<ToolResult> refusal_to_type(const NamedTerminal& terminal, const ToolCtx& ctx) {
  const Strings woken = runtime::guarded(terminal.record->trigger_pattern).empty()
                            ? Strings{}
                            : runtime::guarded(terminal.record->trigger_agent_ids);
  for (const std::string& target : woken) {
    if (const Outcome allowed = runtime::seams().check_may_direct(*ctx.state, ctx.agent_id, target); !allowed) {
      return tool_error(fmt::format("cannot type into terminal '{}': its trigger wakes agent '{}', and {}",
                                    terminal.name, target, allowed.message));
    }
  }
  return std::nullopt;
}

}  // namespace

ToolResult terminal_not_found(const std::string& name) {
  return tool_error(fmt::format("terminal '{}' not found", name));
}

ToolResult terminal_send(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx) {
  const Json& input = args["input"].is_null() ? args["command"] : args["input"];
  if (input.is_null()) return tool_error("missing 'input' (or legacy 'command')");
  const std::string mode = to_lower(runtime::text_arg(args, "mode", "line"));
  if (!is_one_of(mode, {"line", "raw"})) return tool_error("mode must be 'line' or 'raw'");
  if (!runtime::is_live(terminal.session)) return tool_error(fmt::format("terminal '{}' is dead", terminal.name));
  if (auto refusal = refusal_to_type(terminal, ctx)) return *refusal;
  // Another instance hears of the typist only from here: what reaches its prompt comes without a name.
  if (const Outcome told =
          runtime::seams().terminal_controller->note_remote_writer(terminal.name, ctx.agent_id, *ctx.state);
      !told) {
    return tool_error(fmt::format("cannot type into terminal '{}': {}", terminal.name, told.message));
  }
  runtime::note_terminal_writer(*terminal.record, ctx.agent_id, ctx.state);

  const std::lock_guard lock(terminal.session->command_lock);
  if (terminal.name != runtime::root_terminal) descendants::note_model_typed(terminal.session->pid());
  const runtime::OutputSlice reaction = type_and_observe(*terminal.session, input.text(), mode == "line");
  set_read_cursor(*terminal.session, reader_of(ctx), reaction.end);
  // Read as terminal.read reads it: what the screen showed, without the shell's mode switches and markers.
  const std::string text = trim(strip_control_sequences(scrub_marker_noise(reaction.text)));
  return tool_ok(
      or_default(text, "(input sent; no new output yet)"),
      {{"status", "sent"}, {"completed", false}, {"new_output", text}, {"terminal", terminal.name}, {"mode", mode}});
}

ToolResult terminal_read(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx) {
  return terminal.session ? read_page(terminal, args, ctx, read_wait) : has_no_session(terminal.name);
}

ToolResult terminal_scroll(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx) {
  if (!terminal.session) return has_no_session(terminal.name);
  const Strings lines = term_buffer_lines(terminal.session->full_output());
  const int64_t length = std::ssize(lines);
  const Viewport before = term_viewport(*ctx.state, terminal.name, length);
  const int64_t bottom = std::max<int64_t>(0, length - before.height);
  const int64_t step = runtime::int_arg(args, "lines", before.height, 1, INT32_MAX);
  const std::string action = to_lower(runtime::text_arg(args, "action", runtime::text_arg(args, "scroll", "live")));

  std::optional<int64_t> anchor;
  if (is_one_of(action, {"up", "scroll_up", "back"})) {
    anchor = std::max<int64_t>(0, before.start - step);
  } else if (is_one_of(action, {"down", "scroll_down", "forward"})) {
    if (before.start + step < bottom) anchor = before.start + step;
  } else if (is_one_of(action, {"top", "to_top", "first"})) {
    anchor = 0;
  } else if (!is_one_of(action, {"live", "bottom", "to_bottom", "follow"})) {
    return tool_error(fmt::format("unknown scroll action '{}' (use up/down/live/top)", action));
  }
  scroll_viewport(*ctx.state, terminal.name, anchor);

  const int64_t start = anchor.value_or(bottom);
  const Strings window(lines.begin() + start, lines.begin() + std::min(length, start + before.height));
  return tool_ok(or_default(join(window, "\n"), "(no output)"), {{"terminal", terminal.name},
                                                                 {"action", action},
                                                                 {"start", start},
                                                                 {"is_live", !anchor},
                                                                 {"height", before.height},
                                                                 {"buffer_len", length}});
}

ToolResult terminal_wait(const NamedTerminal& terminal, const Json& args, ToolCtx& ctx) {
  if (!terminal.session) return terminal_not_found(terminal.name);
  const auto timeout = number_arg(args, "timeout", 60);
  const auto interval = number_arg(args, "poll_interval", 0.2);
  if (!timeout || !interval) return tool_error("timeout and poll_interval must be numbers");
  if (*timeout < 0) return tool_error("timeout must not be negative");
  if (*interval < 0.05 || *interval > 2) return tool_error("poll_interval must be between 0.05 and 2 seconds");

  wait_while_active(*terminal.session, Seconds(*timeout), Seconds(*interval), abort_event_of(ctx));
  ToolResult result = read_page(terminal, args, ctx, 0s);
  if (!result["ok"].truthy()) return result;
  const bool timed_out = !result["completed"].truthy();
  result.set("waited", true).set("timed_out", timed_out);
  if (timed_out) result.set("status", "timed_out");
  return result;
}

}  // namespace qorvane::terminal
