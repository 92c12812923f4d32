/*
 * Supplies the shared pieces of tool calls: building result records, reading loosely typed
 * arguments, deriving capability labels from tool names and shortening text for display. Argument
 * readers fall back to a default instead of failing.
 */
#include "runtime/tool.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::runtime {
namespace {

// The extra fields are set last, after the status and the main value.
ToolResult make_result(bool ok, std::string_view key, Json value, ToolFields fields) {
  ToolResult result = Json::object({{"ok", ok}});
  result.set(key, std::move(value));
  for (const auto& [name, field] : fields) result.set(name, field);
  return result;
}

}  // namespace

Path ToolCtx::directory() const { return cwd.empty() ? current_dir() : Path(cwd); }
// Falls back in two steps: task_cwd, then cwd, then the process's directory.
Path ToolCtx::project() const { return task_cwd.empty() ? directory() : Path(task_cwd); }

ToolResult tool_ok(Json result, ToolFields fields) { return make_result(true, "result", std::move(result), fields); }
ToolResult tool_error(std::string error, ToolFields fields) {
  return make_result(false, "error", std::move(error), fields);
}
ToolResult missing_argument(std::string_view name) { return tool_error(fmt::format("missing '{}'", name)); }

std::string text_arg(const Json& args, std::string_view name, std::string_view fallback) {
  // Trimming comes first, so an argument of blanks counts as empty.
  return or_default(trim(args[name].text()), fallback);
}

int64_t int_arg(const Json& args, std::string_view name, int64_t fallback, int64_t low, int64_t high) {
  const std::optional<int64_t> value = args[name].to_int();
  // The fallback is not clamped. With bounds 1 to 100, 500 becomes 100 and -3 becomes 1, but a
  // missing value gives the fallback even if it lies outside. The low bound must not exceed the
  // high one.
  return value ? std::clamp(*value, low, high) : fallback;
}

bool flag_arg(const Json& args, std::string_view name, bool fallback) {
  // An explicit false wins over a fallback of true.
  return args[name].is_null() ? fallback : args[name].truthy();
}

bool is_capability(std::string_view label) {
  using namespace capability;
  // A label added to the capability namespace must be added here too, or it is not recognised.
  return is_one_of(label, {fs_read, fs_write, process_exec, network, browser_mutate, agent_control, core_other});
}

// The rules are independent and their labels add up: "storage.put" gets both fs.read and network.
Capabilities infer_capabilities(std::string_view name) {
  using namespace capability;
  Capabilities labels;
  const auto add_if = [&](bool applies, const char* label) {
    if (applies) labels.emplace(label);
  };
  add_if(starts_with_any(name, {"fs.read", "fs.ls", "fs.grep", "fs.glob", "image.", "video."}) ||
             is_one_of(name, {"file_push", "storage.put"}),
         fs_read);
  add_if(starts_with_any(name, {"fs.write", "fs.edit", "fs.multi_edit", "fs.delete"}) || name == "storage.get",
         fs_write);
  add_if(starts_with_any(name, {"shell.", "terminal.", "session."}), process_exec);
  add_if(starts_with_any(name, {"web.", "browser.", "image.", "video.", "storage."}) || name == "file_push", network);
  // The listed browser tools just read the page, so "browser.snapshot" gets network alone while
  // "browser.click" also gets browser.mutate.
  add_if(name.starts_with("browser.") && !is_one_of(name, {"browser.query", "browser.get_url", "browser.snapshot",
                                                           "browser.get_title", "browser.screenshot"}),
         browser_mutate);
  add_if(starts_with_any(name, {"agent.", "spawn", "await_spawns"}), agent_control);
  // Must stay last, as it applies when no earlier rule has matched.
  add_if(labels.empty(), core_other);
  return labels;
}

std::string_view to_string(TrustLevel level) {
  if (level == TrustLevel::builtin) return "builtin";
  return level == TrustLevel::trusted_extension ? "trusted-extension" : "untrusted";
}

std::string disp_truncate(std::string_view text, int max_width) {
  const std::string line = trim(replace_all(replace_all(text, "\n", " "), "\r", " "));
  // Width is measured in cells, not bytes, and the mark comes on top of the limit.
  return cell_width(line) <= max_width ? line : first_cells(line, max_width) + "…";
}

}  // namespace qorvane::runtime
