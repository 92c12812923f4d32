#include "app/acp/session.hpp"

#include "app/acp/working_directory.hpp"
#include "app/host.hpp"
#include "engine/agent_loop.hpp"
#include "runtime/session_id.hpp"
#include "work/plan_mode.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::app::acp {
namespace {

/// The terminal's host interface, with every question put to the editor instead.
runtime::DepsPtr editor_deps(const std::shared_ptr<EditorLink>& link, const Event& cancel) {
  const auto ask_about_file = [&](std::string_view kind, std::string_view verb) {
    return [=](const std::string& path, const std::string& preview, const std::string& reason) {
      return link->ask_permission(
          {.kind = kind, .title = fmt::format("{} {}", verb, path), .body = path + "\n" + reason, .preview = preview},
          cancel);
    };
  };
  runtime::LoopDeps deps = *get_loop_deps();
  deps.render_terminal = false;
  deps.takes_commands = false;
  deps.request_command_approval = [=](const std::string& command, const std::string& reason) {
    return link->ask_permission(
        {.kind = "execute", .title = or_default(command, "Run a command"), .body = command + "\n" + reason}, cancel);
  };
  // A confirmation is of anything at all ("Read <path>", "Trust <app>"), so its words say what kind it is.
  deps.request_confirmation = [=](const std::string& action, const std::string& reason) {
    return link->ask_permission({.title = action, .body = action + "\n" + reason}, cancel);
  };
  deps.request_file_write_approval = ask_about_file("edit", "Write");
  deps.request_file_delete_approval = ask_about_file("delete", "Delete");
  deps.can_ask = nullptr;  // the editor is always there to ask
  return std::make_shared<const runtime::LoopDeps>(std::move(deps));
}

}  // namespace

Event Session::admit() {
  const Event cancel;
  running_.set(cancel);
  return cancel;
}

void Session::run_turn(const std::string& text, const Event& cancel) {
  std::string reply;
  const ScopeExit finish([&] {
    link_->end_turn(reply);
    running_.set({});
  });
  try {
    reply = converse(text, cancel);
  } catch (const Interrupted&) {
    cancel.set();
  }
}

void Session::cancel() const {
  if (const auto turn = running_.get()) turn->set();
}

std::string Session::converse(const std::string& text, const Event& cancel) {
  const ScopeExit in_project = work_in(directory_, cancel);
  if (settings_.plan && history_->empty()) work::plan_mode::arm_plan_mode();
  if (work::plan_mode::is_pending_task()) work::plan_mode::enter_plan_mode(text, runtime::ensure_session_id(*state_));
  best_effort("follow the approval mode of the session", work::sync_session_approval_from_mode);
  history_->append_user(text);
  // Each conversation keeps a directory of its own, so a `cd` in one never moves another in the same folder.
  if (!is_dir(state_->text("cwd"))) state_->set("cwd", directory_.native());
  const auto forward = [link = link_](const runtime::LoopEvents& events) {
    for (const runtime::LoopEvent& event : events) link->forward(event);
  };
  const engine::TurnResult result = engine::run_agent_loop({.deps = editor_deps(link_, cancel),
                                                            .input = text,
                                                            .session = settings_.sign_in,
                                                            .state = state_,
                                                            .chat_history = history_,
                                                            .events_cb = forward,
                                                            .depth = settings_.depth,
                                                            .interrupt_event = cancel.child(),
                                                            .message_queue = std::make_shared<runtime::MessageQueue>(),
                                                            .moves_process_directory = false});
  if (result.state) state_ = result.state;
  // The console is out of the editor's sight, so a failure that is only printed there would look like an empty answer.
  const std::string error = trim(state_->take("_last_error").str());
  if (!result.success() && !cancel.is_set() && !error.empty()) throw Error(error);
  return result.msg;
}

}  // namespace qorvane::app::acp
