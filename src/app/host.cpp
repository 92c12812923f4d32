#include "app/host.hpp"

#include "engine/prompt_blocks.hpp"
#include "ui/approval.hpp"
#include "ui/blocking.hpp"
#include "ui/output_blocks.hpp"
#include "ui/question.hpp"
#include "work/displays.hpp"

namespace qorvane::app {
namespace {

void display_command_output(const runtime::CommandOutput& run) {
  ui::display_command_output({run.command, run.returncode, run.output, run.depth, run.elapsed.count()});
}

ScopeExit show_status(const std::string& message) {
  return ScopeExit([status = std::make_shared<tui::Status>(message)]() mutable { status.reset(); });
}

}  // namespace

const runtime::DepsPtr& get_loop_deps() {
  static const runtime::DepsPtr deps = std::make_shared<const runtime::LoopDeps>(runtime::LoopDeps{
      .generate_prompt = engine::generate_cli_prop_template,
      .call_backend = gateway::call_backend_stream,
      .console = tui::shared_console(),
      .request_command_approval = ui::request_command_approval,
      .request_file_write_approval = ui::request_file_write_approval,
      .request_file_delete_approval = ui::request_file_delete_approval,
      .request_confirmation = ui::request_confirmation,
      .can_ask = ui::can_ask_user,
      .display_command_output = display_command_output,
      .display_task_list = work::display_live_task_list,
      .display_retask = work::display_live_retask,
      .status = show_status,
  });
  return deps;
}

}  // namespace qorvane::app
