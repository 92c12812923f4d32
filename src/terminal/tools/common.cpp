#include "terminal/tools/common.hpp"

#include "runtime/agents.hpp"
#include "terminal/tools.hpp"

namespace qorvane::terminal {
namespace {

/// The first thing printed is often only the echo of the keys.
constexpr Seconds reaction_pause = 300ms;
constexpr Seconds late_reaction_wait = 500ms;

}  // namespace

void register_terminal_tools() {
  register_shell_tool();
  register_named_terminal_tools();
  register_session_tools();
}

Event abort_event_of(const ToolCtx& ctx) {
  const runtime::AgentPtr agent = runtime::get_agent(ctx.agent_id);
  return agent ? Event::any_of({ctx.interrupt_event, agent->abort_event}) : ctx.interrupt_event;
}

Path requested_directory(const Json& args, const ToolCtx& ctx) {
  const std::string& cwd = args["cwd"].str();
  return cwd.empty() ? ctx.directory() : absolute_path(cwd, ctx.directory());
}

std::optional<int64_t> whole_arg(const Json& args, std::string_view name, int64_t fallback) {
  return args[name].is_null() ? fallback : args[name].to_int();
}

std::optional<double> number_arg(const Json& args, std::string_view name, double fallback) {
  return args[name].is_null() ? fallback : args[name].to_double();
}

size_t read_cursor(runtime::ShellSession& session, const std::string& reader) {
  return session.marks.lock()->read_cursors[reader];
}

void set_read_cursor(runtime::ShellSession& session, const std::string& reader, size_t position) {
  session.marks.lock()->read_cursors[reader] = position;
}

void await_output(runtime::ShellSession& session, size_t position, Seconds timeout) {
  session.read_output(0s);
  if (session.output_total() <= position) session.read_output(timeout);
}

runtime::OutputSlice type_and_observe(runtime::ShellSession& session, const std::string& keys, bool press_enter) {
  session.read_output(0s);
  const size_t position = session.output_total();
  session.send_keys(press_enter ? keys + '\r' : keys);
  session.wait_for_end(reaction_pause, {});
  await_output(session, position, late_reaction_wait);
  return session.output_slice(position);
}

}  // namespace qorvane::terminal
