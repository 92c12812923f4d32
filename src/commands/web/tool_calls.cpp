#include "commands/web/tool_calls.hpp"

#include "base/files.hpp"
#include "runtime/tool_registry.hpp"
#include "tui/console.hpp"
#include "ui/blocking.hpp"

namespace qorvane::commands {

Json call_tool_for_user(const std::string& name, Json args, std::string_view waiting) {
  const auto status = ui::safe_status(fmt::format("[dim]{} · Esc/Ctrl+C cancel[/]", waiting));
  const std::string cwd = current_dir().native();
  return ui::run_cancellable_blocking([name, args = std::move(args), cwd](const Event& cancel) {
    runtime::ToolCtx ctx{.agent_id = "user", .cwd = cwd, .interrupt_event = cancel};
    return runtime::get_registry().invoke(name, args, ctx);
  });
}

void print_tool_result(const Json& result) {
  if (result["ok"].as_bool()) {
    tui::console().print_text(result["result"].text());
  } else {
    tui::console().print_text(result["error"].text(), "red");
  }
}

}  // namespace qorvane::commands
