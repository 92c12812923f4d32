// /tools and /tool: the tool registry, by hand.

#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/seams.hpp"
#include "commands/settings/tool_listing.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/tool_registry.hpp"
#include "script/host.hpp"
#include "terminal/arbiter.hpp"
#include "tools/catalog/wire.hpp"
#include "ui/blocking.hpp"
#include "ui/line_input.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

void cmd_tools(Invocation& /*call*/) {
  auto sources = runtime::get_registry().list_by_source();
  if (sources.empty()) return console().print("[dim]No tools registered.[/]");
  std::ranges::sort(sources);
  for (const auto& [source, tools] : sources) {
    console().print_text(source, "bold");
    print_tools(tools);
  }
}

/// A tool's name and the text of its arguments; no name when the user cancelled.
std::pair<std::string, std::string> ask_for_call() {
  const auto tool =
      ui::choose_record(runtime::get_registry().list(), "Run Tool",
                        [](const runtime::ToolPtr& row) {
                          return ui::Choice{tui::escape(row->name),
                                            tui::markup("{} · {}", row->source, first_chars(row->description, 100))};
                        },
                        {.search = true});
  if (!tool) return {};
  const auto arguments = ui::safe_input_line("JSON parameters (Enter for {}): ");
  if (!arguments) return {};
  return {(*tool)->name, *arguments};
}

/// Text that is no JSON reaches the tool as `raw`; text that means to be an object or a list and breaks off is
/// refused, since the tool would run with none of the parameters the person gave it.
Json parse_arguments(const std::string& text) {
  if (text.empty()) return Json::object();
  const Strings readings = json_arg_candidates(text);
  for (const std::string& reading : readings) {
    if (const auto value = Json::try_parse(reading))
      return value->is_object() ? *value : Json::object({{"value", *value}});
  }
  for (const std::string& reading : readings) {
    if (!starts_with_any(reading, {"{", "["})) continue;
    try {
      Json::parse(reading);
    } catch (const JsonError& error) {
      throw SlashCommandUsageError(
          fmt::format("The parameters are not JSON ({}); nothing was run. "
                      "Usage: /tool <name> [JSON parameters]",
                      error.what()));
    }
  }
  return Json::object({{"raw", text}});
}

/// A tool written in Python does not watch the event, so it is interrupted as a Python command is.
ScopeExit stop_on_ctrl_c(const std::string& name, const Event& interrupt) {
  const runtime::ToolPtr tool = runtime::get_registry().get(name);
  const bool is_python = tool && starts_with_any(tool->source, {"skill:", "extension:"});
  return is_python ? script::interruptible() : ui::set_on_interrupt(interrupt);
}

/// The registry's name of a tool, given that or the name the model calls it by.
std::string registry_name(const std::string& name) {
  if (runtime::get_registry().get(name)) return name;
  const auto wire = tools::to_openai_tools(foundation::config_flag("use_unified_catalog"));
  const auto found = wire->internal_of.find(name);
  return found == wire->internal_of.end() ? name : found->second;
}

void cmd_tool(Invocation& call) {
  if (is_blank(call.raw_args) && !terminal::is_interactive()) {
    return console().print("[yellow]Usage: /tool <name> [JSON parameters][/]");
  }
  const auto [typed, arguments] = is_blank(call.raw_args) ? ask_for_call() : raw_tail_after_word(call.raw_args);
  if (typed.empty()) return console().print("[dim]Tool selection cancelled.[/]");
  const std::string name = registry_name(typed);
  const runtime::AgentPtr agent = runtime::get_current_agent();
  runtime::ToolCtx context{.deps = call.repl.deps,
                           .agent_id = agent ? agent->id : "",
                           .session = call.repl.sign_in,
                           .events_cb = seams().remote_events(),
                           .cwd = current_dir()};
  const ScopeExit ctrl_c = stop_on_ctrl_c(name, context.interrupt_event);
  const Json result = runtime::get_registry().invoke(name, parse_arguments(trim(arguments)), context);
  if (context.interactive_session) context.interactive_session->close();
  console().print(tui::Text(result.pretty()), {.wrap = false});
}

}  // namespace

void register_tool_commands() {
  register_command("/tools", {cmd_tools});
  register_command("/tool", {cmd_tool, {{"", tool_candidates()}}});
}

}  // namespace qorvane::commands
