#include <fmt/format.h>

#include <algorithm>

#include "runtime/seams.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/descendants.hpp"
#include "terminal/interactive_session.hpp"
#include "terminal/tools/common.hpp"

namespace qorvane::terminal {
namespace {

/// The session belongs to one agent's run, so it has one reader.
constexpr const char* reader = "_session";
constexpr Seconds start_pause = 50ms;
constexpr double longest_read_wait = 5;
constexpr int64_t most_tail_lines = 2000;
constexpr double longest_sleep = 300;

/// The output from `position` on, without escape sequences, which the reader has then seen.
std::string take_output(runtime::ShellSession& session, size_t position) {
  const runtime::OutputSlice slice = session.output_slice(position);
  set_read_cursor(session, reader, slice.end);
  return strip_ansi(slice.text);
}

ToolResult session_start(const Json& args, ToolCtx& ctx) {
  const std::string command = runtime::text_arg(args, "command");
  if (command.empty()) return runtime::missing_argument("command");
  if (runtime::is_live(ctx.interactive_session))
    return tool_error("an interactive session is already active; close it first");
  if (const SessionPtr ended = std::exchange(ctx.interactive_session, nullptr)) ended->close();
  if (!whole_arg(args, "timeout", 0)) return tool_error("timeout must be an integer");

  const Path directory = requested_directory(args, ctx);
  const auto session = std::make_shared<InteractiveSession>(SessionOptions{.command = command, .cwd = directory});
  try {
    session->start();
  } catch (const std::exception& error) {
    return tool_error(fmt::format("failed to start interactive session: {}", error.what()));
  }
  session->wait_for_end(start_pause, {});
  session->read_output(start_pause);
  ctx.interactive_session = session;
  const char* silence = session->is_alive() ? "(started; no output yet)" : "(ended without output)";
  return tool_ok(or_default(trim(take_output(*session, 0)), silence), {{"command", command},
                                                                       {"cwd", directory.string()},
                                                                       {"alive", session->is_alive()},
                                                                       {"returncode", session->returncode()}});
}

ToolResult session_read(const Json& args, ToolCtx& ctx) {
  const SessionPtr& session = ctx.interactive_session;
  if (!session) return tool_error("no active interactive session");
  const auto wait = number_arg(args, "wait", 0.1);
  const auto tail_lines = whole_arg(args, "tail_lines", 0);
  if (!wait || !tail_lines) return tool_error("wait and tail_lines must be numbers");

  const size_t position = read_cursor(*session, reader);
  await_output(*session, position, Seconds(std::clamp(*wait, 0.0, longest_read_wait)));
  const bool alive = session->is_alive();
  const std::string fresh = take_output(*session, position);
  std::string shown = fresh;
  if (*tail_lines > 0) {
    Strings lines = split_lines(session->full_output());
    lines.erase(lines.begin(), lines.end() - std::min({*tail_lines, most_tail_lines, int64_t{std::ssize(lines)}}));
    shown = join(lines, "\n");
  }
  return tool_ok(or_default(shown, "(no new output)"),
                 {{"new_output", fresh}, {"alive", alive}, {"returncode", alive ? -1 : session->returncode()}});
}

ToolResult session_status(const Json& /*args*/, ToolCtx& ctx) {
  const SessionPtr& session = ctx.interactive_session;
  if (!session) return tool_ok("No active interactive session", {{"active", false}});
  const bool alive = session->is_alive();
  return tool_ok(
      fmt::format("{}: {}", alive ? "running" : "exited", session->command()),
      {{"active", true}, {"alive", alive}, {"command", session->command()}, {"returncode", session->returncode()}});
}

ToolResult session_close(const Json& /*args*/, ToolCtx& ctx) {
  const SessionPtr session = std::exchange(ctx.interactive_session, nullptr);
  if (!session) return tool_ok("No active session to close");
  session->close();
  return tool_ok(or_default(trim(session->full_output()), "(no output)"),
                 {{"command", first_chars(session->command(), 120)}});
}

ToolResult session_keys(const Json& args, ToolCtx& ctx) {
  const std::string keys = args["keys"].text();
  if (keys.empty()) return runtime::missing_argument("keys");
  const std::string mode = to_lower(args["mode"].str_or("raw"));
  if (!is_one_of(mode, {"raw", "line"})) return tool_error("mode must be 'raw' or 'line'");
  const SessionPtr& session = ctx.interactive_session;
  if (!session) return tool_error("no active session — call session.start first");
  if (const Outcome allowed =
          runtime::seams().terminal_controller->may_type_into_instance(session->pid(), ctx.agent_id, *ctx.state);
      !allowed) {
    return tool_error("cannot type into the session: " + allowed.message);
  }

  descendants::note_model_typed(session->pid());
  const std::string reaction = type_and_observe(*session, keys, mode == "line").text;
  const bool alive = session->is_alive();
  return tool_ok(or_default(trim(take_output(*session, 0)), "(no output)"),
                 {{"new_output", first_chars(trim(reaction), 500)},
                  {"alive", alive},
                  {"returncode", alive ? -1 : session->returncode()}});
}

ToolResult sleep_tool(const Json& args, ToolCtx& /*ctx*/) {
  const auto seconds = number_arg(args, "seconds", 1);
  if (!seconds) return tool_error("seconds must be a number");
  if (*seconds < 0 || *seconds > longest_sleep) return tool_error("seconds must be between 0 and 300");
  sleep_for(Seconds(*seconds));
  return tool_ok(fmt::format("Slept {:.1f}s", *seconds), {{"seconds", *seconds}});
}

}  // namespace

void register_session_tools() {
  runtime::bind_tools("session", {{"session.start", session_start},
                                  {"session.read", session_read},
                                  {"session.status", session_status},
                                  {"session.close", session_close},
                                  {"session.keys", session_keys},
                                  {"sleep", sleep_tool}});
}

}  // namespace qorvane::terminal
