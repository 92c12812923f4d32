/*
 * Turns a tool call from the model's reply into a PreparedCall and derives the texts that stand
 * for it. prepare_tool_call comes first: it fixes the arguments, the id and the salient text, and
 * policy_command and invoke_tool then work from its result instead of the raw call. The salient
 * text is a label that may be shortened, so the policy text is rebuilt from the full arguments,
 * except for terminal.create, whose label is what gets judged. No state is kept between calls.
 */
#include "engine/tool_call.hpp"

#include <fmt/format.h>

#include <map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/classifiers.hpp"
#include "terminal/shell_text.hpp"
#include "tools/catalog/catalog.hpp"

namespace qorvane::engine {
namespace {

// Null alone takes the fallback: an empty string that was given stays empty.
std::string text_or(const Json& value, std::string_view fallback) {
  return value.is_null() ? std::string(fallback) : value.text();
}

// `input` wins when both are given, even if it is empty. The label and the policy text both read
// through here, so they see the same input.
std::string typed_input(const Json& arguments) { return text_or(arguments["input"], arguments["command"].text()); }

// Offset 20 and limit 50 on a.txt give "a.txt@20+50", offset 20 alone gives "a.txt@20", and
// neither gives "a.txt". A missing offset counts as 1, which is spelled out only beside a limit:
// "a.txt@1+50".
std::string read_label(const Json& arguments) {
  const std::string path = arguments["path"].text();
  const std::string offset = arguments["offset"].truthy() ? arguments["offset"].text() : "1";
  if (arguments["limit"].truthy()) return fmt::format("{}@{}+{}", path, offset, arguments["limit"].text());
  return offset == "1" ? path : fmt::format("{}@{}", path, offset);
}

/// The tools that one argument names, with the most characters taken of it.
struct SoleArgument {
  std::string_view key;
  // The default leaves the argument uncut.
  size_t limit = SIZE_MAX;
};
// Looked up before the chain of names in salient_arg, so an entry added here takes precedence over
// a branch there. Keys and values are views of string literals, which outlive the map.
const std::map<std::string_view, SoleArgument> sole_arguments{
    {"shell.exec", {"command"}},
    {"terminal.create", {"name"}},
    {"terminal.terminate", {"name"}},
    {"fs.write", {"path"}},
    {"fs.edit", {"path"}},
    {"fs.multi_edit", {"path"}},
    {"fs.delete", {"path"}},
    {"fs.diff", {"path"}},
    {"fs.glob", {"pattern"}},
    {"agent.spawn", {"task", 80}},
    {"agent.wait", {"agent_id"}},
    {"agent.abort", {"agent_id"}},
    {"web.fetch", {"url"}},
    {"web.search", {"query"}},
    {"task.complete", {"summary", 120}},
    {"browser.open", {"url"}},
    {"browser.navigate", {"url"}},
    {"browser.evaluate", {"script", 80}},
    {"browser.press_key", {"key"}},
    {"image.describe", {"path"}},
    {"image.to_text", {"path"}},
    {"video.index", {"path"}},
    {"video.describe", {"path"}},
    {"video.to_text", {"path"}},
    {"video.frames", {"path"}},
    {"media.generate_image", {"prompt", 80}},
    {"media.generate_video", {"prompt", 80}},
};

}  // namespace

std::string salient_arg(std::string_view name, const Json& arguments) {
  // Without an object there are no keys to look up, so the bare name has to do.
  if (!arguments.is_object()) return std::string(name);
  const auto arg = [&](std::string_view key, std::string_view fallback = {}) {
    return text_or(arguments[key], fallback);
  };
  if (const auto sole = sole_arguments.find(name); sole != sole_arguments.end()) {
    return first_chars(arg(sole->second.key), sole->second.limit);
  }
  if (name == "terminal.send") return fmt::format("{}: {}", arg("name", "?"), typed_input(arguments));
  if (name == "terminal.exec") return fmt::format("{}: {}", arg("name", "?"), arg("command"));
  if (name == "terminal.read") return fmt::format("{}@{}", arg("name", "?"), arg("cursor", "next"));
  if (name == "terminal.wait") return fmt::format("{} up to {}s", arg("name", "?"), arg("timeout", "60"));
  if (name == "terminal.watch") return fmt::format("{}: {}", arg("name", "?"), arg("pattern"));
  if (name == "terminal.list") return {};
  if (name == "fs.read") return read_label(arguments);
  if (name == "fs.grep") return fmt::format("{} in {}", arg("pattern"), arg("path"));
  if (name == "fs.ls") return arg("path", ".");
  if (name == "think") return first_chars(collapse_spaces(arg("thought")), 200);
  if (name == "agent.tell") return fmt::format("{}: {}", arg("agent_id", "?"), first_chars(arg("message"), 60));
  if (name == "mem.save") return first_chars(or_default(arg("content"), arg("name")), 80);
  if (name == "sleep") return arg("seconds", "1") + "s";
  // Any other tool shows its name and the start of its arguments as JSON, so a newly registered
  // one needs no entry here to get a label.
  return fmt::format("{} {}", name, first_chars(arguments.dump(), 60));
}

// Both numbers are shifted to count from 1, with the step first: position 0 of step 2 becomes
// "call_03_01".
std::string step_call_id(size_t position, int step) { return fmt::format("call_{:02}_{:02}", step + 1, position + 1); }

PreparedCall prepare_tool_call(const gateway::ToolCall& call, size_t position, int step) {
  // Arguments that are no object are wrapped, so that later lookups by key have an object to work
  // on: a bare "ls" becomes {"value": "ls"}.
  Json arguments = call.arguments.is_object() ? call.arguments : Json::object({{"value", call.arguments}});
  // Has to be computed before the return statement, which moves the arguments away.
  std::string salient = salient_arg(call.name, arguments);
  return {.name = call.name,
          .arguments = std::move(arguments),
          .display_name = foundation::config_flag("use_unified_catalog") ? tools::display_name(call.name) : call.name,
          .call_id = step_call_id(position, step),
          .salient = std::move(salient),
          .is_shell_flavored = is_one_of(call.name, {"shell.exec", "terminal.create", "terminal.send", "terminal.exec",
                                                     "session.start", "session.keys"})};
}

// The names tested are distinct, so at most one of the first four conditions sets the command. A
// tool that none of them covers is judged by an empty text, apart from terminal.create.
std::string policy_command(const PreparedCall& call) {
  std::string command;
  if (call.name == "terminal.send") command = terminal::typed_lines(typed_input(call.arguments));
  if (call.name == "session.keys") command = terminal::typed_lines(call.arguments["keys"].text());
  if (call.name == "shell.exec") command = terminal::without_tool_name(call.arguments["command"].text());
  if (is_one_of(call.name, {"terminal.exec", "session.start"})) command = call.arguments["command"].text();
  // Unwrapped before the standard input is added, so that the unwrapping sees the command alone.
  command = safety::unwrap_parent(command);
  // What a command is fed may be a script, so it is judged as its here-document.
  if (call.name == "shell.exec" && call.arguments["stdin"].truthy())
    command += " <<'STDIN'\n" + call.arguments["stdin"].text() + "\nSTDIN";
  // A sub-terminal runs no command of its own, so its name is what rules about terminals can match.
  return call.name == "terminal.create" ? call.salient : command;
}

// An interrupt becomes an ordinary error result here; other exceptions pass on to the caller.
runtime::ToolResult invoke_tool(const PreparedCall& call, runtime::ToolCtx& ctx) {
  try {
    return runtime::get_registry().invoke(call.name, call.arguments, ctx);
  } catch (const Interrupted&) {
    return runtime::tool_error("interrupted by user", {{"tool", call.name}});
  }
}

Json CallRow::to_json() const {
  Json row = Json::object(
      {{"command", command}, {"output", output}, {"returncode", returncode}, {"tool", tool}, {"call_id", call_id}});
  // The page reference goes in together with the elapsed time, so the row of a refused call has
  // neither key. The return code is written in either case.
  if (elapsed_seconds) row.set("elapsed_seconds", *elapsed_seconds).set("page_ref", page_ref);
  if (repeat_blocked) row.set("_repeat_blocked", true);
  return row;
}

}  // namespace qorvane::engine
