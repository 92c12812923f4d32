/*
 * Runs the agents view over the REPL's terminal and passes work between the two. `open_on` builds
 * a controller, hands it the screen and runs it on a background thread; while it is open, `view_`
 * is set, console output is narrowed to the view's pane and approvals go to the view. Lines
 * submitted for the REPL's agent travel through the injected-input queue, and assigned tasks start
 * runs whose questions come back through `deps_for`. Whichever of `close` and the end of the
 * view's thread comes first gives the screen back, and that thread then queues the leftover
 * commands and calls `on_close`.
 */
#include "app/agents_view.hpp"

#include <mutex>

#include "agents/employees/assignment.hpp"
#include "app/host.hpp"
#include "app/local_agents.hpp"
#include "app/remote_bridge.hpp"
#include "app/startup.hpp"
#include "base/thread.hpp"
#include "commands/agents/employee_card.hpp"
#include "engine/live_rows.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/models.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/injected_input.hpp"
#include "runtime/terminals.hpp"
#include "tui/console.hpp"
#include "ui/agents_view/controller.hpp"
#include "ui/input_reader.hpp"
#include "ui/mirror.hpp"
#include "ui/status_cache.hpp"
#include "work/modes.hpp"

namespace qorvane::app {
using tui::console;

namespace {

using ui::agents_view::AgentsModeController;
using ControllerPtr = std::shared_ptr<AgentsModeController>;

/// The width of the pane that the view shows the REPL's output in, so that what is printed meanwhile wraps there.
int focus_pane_width() {
  // At 120 columns the pane gets 89 and at 80 it gets 78, while a terminal of 20 columns still
  // counts as 30.
  const int columns = tui::terminal_size(STDOUT_FILENO, {100, 30}).columns;
  return columns >= 100 ? std::max(40, columns - 31) : std::max(30, columns - 2);
}

// A blank line is refused with no message. The echo goes to the mirror before the line is queued,
// so it stands above whatever the input loop prints in answer.
std::pair<bool, std::string> submit_to_repl(const std::string& text) {
  const std::string line = trim(text);
  if (line.empty()) return {false, ""};
  ui::mirror().write(runtime::get_current_agent_id(), "\x1b[2m› " + line + "\x1b[0m\n");
  runtime::injected_inputs().push({.text = line, .kind = runtime::InjectedInput::Kind::dialogue});
  return {true, "Sent"};
}

/// The REPL's host interface for one agent's runs started in the view: silent on the terminal, asking the view.
runtime::DepsPtr deps_for(const ControllerPtr& view, const std::string& agent_id) {
  auto deps = std::make_shared<runtime::LoopDeps>(*get_loop_deps());
  deps->console = tui::Console::silent();
  deps->render_terminal = false;
  deps->display_command_output = nullptr;
  deps->display_task_list = nullptr;
  deps->display_retask = nullptr;
  // A run outlives the view: once it has closed, every question is denied at once.
  deps->request_command_approval = [view, agent_id](const std::string& command, const std::string& reason) {
    return view->request_approval(agent_id, "command", command, reason);
  };
  deps->request_confirmation = [view, agent_id](const std::string& action, const std::string& reason) {
    return view->request_approval(agent_id, "confirm", action, reason);
  };
  const auto file_question = [view, agent_id](std::string kind) {
    return [view, agent_id, kind](const std::string& path, const std::string& preview, const std::string& reason) {
      // The reason comes first and empty parts are left out, so a missing preview adds no blank
      // line.
      Strings detail;
      for (const std::string& part : {reason, preview})
        if (!part.empty()) detail.push_back(part);
      return view->request_approval(agent_id, kind, path, join(detail, "\n"));
    };
  };
  deps->request_file_write_approval = file_question("write");
  deps->request_file_delete_approval = file_question("delete");
  return deps;
}

/// Shows the plain listing in the view's place, for the arguments that `/agents` was given.
void report_failure(const std::exception& error, const std::string& agent_id) {
  console().print_text("Agents Mode failed: " + describe(error), "red");
  console().print("[dim]Falling back to /agents --plain.[/]");
  best_effort("print the agents plainly",
              [&] { commands::print_agents_plain(agent_id.empty() ? Strings{} : Strings{agent_id}); });
}

// `view_` is the whole open-or-closed state: null means closed. The mutex covers just reading or
// replacing that pointer, and calls into the controller are made on a copy after it is released,
// so a question that waits for an answer cannot block `close`.
class AgentsScreen : public ui::AgentsView {
 public:
  explicit AgentsScreen(const commands::ReplContext& repl) : repl_(repl) {}

  bool is_open() override { return active() != nullptr; }

  // Returns true once the thread is started, not when the view ends. `on_close` runs after a
  // failed opening too, but not when a view was already open, since that view has its own.
  bool open_on(const std::string& agent_id, const std::function<void()>& on_close) override {
    if (is_open()) {
      console().print("[yellow]/agents view is already open.[/]");
      return false;
    }
    ControllerPtr view;
    try {
      // Said once, straight to the terminal: before the view has it.
      foundation::maybe_warn_bounded_mode();
      adopt_repl_conversation();
      view = build();
      if (!agent_id.empty()) view->select(agent_id);
      probe_models(view);
      take_screen(view);
      run_in_background("agents-view", [this, view, on_close, agent_id] {
        try {
          view->run();
        } catch (const std::exception& error) {
          // The screen goes back first, so the failure and the plain listing print at the REPL's
          // full width.
          closed(view, on_close);
          report_failure(error, agent_id);
          return;
        }
        closed(view, on_close);
      });
      return true;
    } catch (const std::exception& error) {
      if (view) give_screen_back();
      if (on_close) best_effort("run the Agents view's close action", on_close);
      report_failure(error, agent_id);
      return false;
    }
  }

  void close() override {
    const ControllerPtr view = active();
    if (!view) return;
    // Clearing `view_` first makes `closed`, on the view's thread, skip its own handover; it still
    // queues the commands and calls `on_close`.
    give_screen_back();
    view->exit();
  }

  bool request_approval(const std::string& agent_id, const std::string& summary, const std::string& detail) override {
    const ControllerPtr view = active();
    return view && view->request_approval(agent_id, "confirm", summary, detail);
  }

 private:
  ControllerPtr active() const {
    const std::lock_guard lock(mutex_);
    return view_;
  }

  /// An idle primary agent takes the REPL's conversation and shell, so the view shows and continues them. A working
  /// one is in a turn of the main thread, which owns the REPL's record until the turn ends and binds it then.
  void adopt_repl_conversation() {
    const runtime::AgentPtr agent = runtime::get_current_agent();
    if (!agent) return;
    const runtime::AgentRole role = runtime::guarded(agent->role);
    const runtime::AgentStatus status = runtime::guarded(agent->status);
    if (role == runtime::AgentRole::primary && !runtime::is_working(status)) bind_current_agent_runtime(repl_);
  }

  ControllerPtr build() {
    const runtime::AgentPtr current = runtime::get_current_agent();
    ui::agents_view::ViewHost host{
        .terminal_name = or_default(runtime::agent_scope_terminal(current), runtime::root_terminal),
        .terminal_label = [](const std::string& name) { return or_default(ui::terminal_display_name(name), name); },
        .repl_submit = submit_to_repl,
        .execution_block_reason =
            lacks_sign_in(repl_.sign_in) ? "Not authenticated. Exit Agents Mode and run /login." : "",
        .shimmer = [](const std::string& label, Seconds elapsed) { return engine::shimmer_label(label, elapsed); },
        .live_model = engine::live_status_model,
        .mode_label = work::modes::active_mode_label,
    };
    auto view = std::make_shared<AgentsModeController>(std::move(host));
    // The controller holds the starter, so a strong pointer in it would be a cycle that keeps the
    // controller alive for good. Each started run does hold it strongly, through the callbacks of
    // `deps_for`.
    const std::weak_ptr<AgentsModeController> weak = view;
    const Json session = repl_.sign_in;
    // A connected remote front end watches the work started here as it watches the REPL's own turns.
    runtime::EventsCallback forward;
    if (!remote_bridge()->agent_id().empty()) forward = push_to_remote;
    view->set_assignment_starter([weak, session, forward](const std::string& id, const std::string& task) {
      const ControllerPtr owner = weak.lock();
      if (!owner) return Outcome::failure("The Agents view has closed");
      return agents::start_agent_assignment(
                 {.agent_id = id, .task = task, .deps = deps_for(owner, id), .session = session, .events_cb = forward})
          .outcome;
    });
    return view;
  }

  void probe_models(const ControllerPtr& view) {
    // Announced before the thread starts, so the result cannot arrive ahead of it. The ids are
    // delivered even when the fetch fails, and then the list is empty.
    view->begin_model_probe();
    const Json session = repl_.sign_in;
    run_in_background("agents-model-probe", [view, session] {
      Strings ids;
      best_effort("list the available models", [&] {
        for (const gateway::ModelRow& row : gateway::fetch_available_models(session).rows) ids.push_back(row.id);
      });
      view->set_available_models(ids);
    });
  }

  void take_screen(const ControllerPtr& view) {
    {
      const std::lock_guard lock(mutex_);
      view_ = view;
    }
    console().set_width(focus_pane_width());
    ui::mirror().set_owner(ui::ScreenOwner::agents);
  }

  void give_screen_back() {
    {
      const std::lock_guard lock(mutex_);
      view_.reset();
    }
    console().set_width(std::nullopt);
    ui::mirror().set_owner(ui::ScreenOwner::cli);
    // Called with the mutex released and `view_` already null, so code that reacts by asking
    // `is_open` gets false and does not deadlock.
    ui::agents_view_closed();
  }

  void closed(const ControllerPtr& view, const std::function<void()>& on_close) {
    // After `close` this view is no longer the active one, and a newer view may already be open;
    // the comparison keeps this late thread from taking the screen from it.
    if (active() == view) give_screen_back();
    for (std::string& command : view->take_pending_commands())
      runtime::injected_inputs().push({.text = std::move(command)});
    if (on_close) best_effort("run the Agents view's close action", on_close);
  }

  // Held by reference, so the REPL's context must outlive this screen.
  const commands::ReplContext& repl_;
  mutable std::mutex mutex_;
  ControllerPtr view_;
};

}  // namespace

std::shared_ptr<ui::AgentsView> make_agents_view(const commands::ReplContext& repl) {
  return std::make_shared<AgentsScreen>(repl);
}

}  // namespace qorvane::app
