#include "app/turn_runner.hpp"

#include <csignal>

#include "agents/supervision/auto_pilot.hpp"
#include "app/remote_bridge.hpp"
#include "app/shutdown.hpp"
#include "base/signals.hpp"
#include "base/utf8.hpp"
#include "commands/progress_report.hpp"
#include "engine/agent_loop.hpp"
#include "engine/live_rows.hpp"
#include "runtime/agents.hpp"
#include "runtime/aux_call.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/debug_log.hpp"
#include "runtime/injected_input.hpp"
#include "runtime/journal.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/turn_signals.hpp"
#include "runtime/ui_hub.hpp"
#include "terminal/term0.hpp"
#include "tui/symbols.hpp"
#include "ui/input_reader.hpp"
#include "ui/mirror.hpp"
#include "ui/seams.hpp"
#include "ui/status_cache.hpp"
#include "ui/turn_region.hpp"
#include "work/modes.hpp"

namespace qorvane::app {
namespace {

using commands::ReplContext;
using engine::TurnResult;
using runtime::AgentPtr;
using runtime::ExitReason;
using tui::console;

/// The first Ctrl+C only gives a hint; a second one soon after ends the program.
ScopeExit install_soft_interrupt() {
  return on_signal(SIGINT, [window = std::make_shared<Deadline>(0s)] {
    if (shutdown_requested().is_set()) return demand_shutdown();
    if (std::exchange(*window, Deadline(1500ms)).expired()) {
      return console().print(
          "\n[dim]Ctrl+C ignored during AI run. Press Esc to interrupt (takes effect within a moment, including "
          "while the model is thinking; a tool already running finishes first), or press Ctrl+C twice quickly "
          "to force exit.[/]",
          {.urgent = true});
    }
    console().print("\n[red]Force exit.[/]", {.urgent = true});
    request_shutdown();
  });
}

void publish_events(const runtime::LoopEvents& events) {
  runtime::ui_hub().ingest(events);
  if (remote_bridge()->agent_id().empty()) return;
  push_to_remote(events);
}

/// The primary agent is already running elsewhere, so the line becomes an instruction for that run.
TurnResult hand_to_running_turn(const ReplContext& repl, const std::string& input, const Outcome& refusal) {
  const Outcome queued = runtime::queue_primary_message(runtime::get_current_agent_id(), input);
  repl.chat_history->update([&](Json::Array& messages) {
    if (queued && !messages.empty() && messages.back()["role"] == "user" && messages.back()["content"] == input)
      messages.pop_back();
  });
  console().print_text((queued ? queued : refusal).message, "dim");
  return {.exit_reason = queued ? ExitReason::queued : ExitReason::busy,
          .state = repl.state,
          .session = repl.interactive_session};
}

class ForegroundTurn {
 public:
  ForegroundTurn(const ReplContext& repl, AgentPtr agent, bool leased)
      : repl_(repl),
        agent_(std::move(agent)),
        agent_id_(runtime::get_current_agent_id()),
        leased_(leased),
        stop_(leased ? agent_->abort_event : runtime::get_user_interrupt_event()),
        typed_lines_(leased ? agent_->message_queue : runtime::get_user_message_queue()) {}

  TurnResult run(const std::string& input, bool continue_thread) {
    stop_.clear();
    typed_lines_->drain();
    const ScopeExit soft_interrupt = install_soft_interrupt();
    const ScopeExit recording = ui::mirror().start_recording();
    ScopeExit region = open_region();
    // A turn asked for from the open Agents view leaves the keyboard to the view, which raises its questions, and
    // gets it once the view closes.
    ScopeExit reader = ui::start_input_reader(
        {.queue = typed_lines_, .interrupt = stop_, .on_progress = commands::request_progress_report});

    const TurnResult result = run_engine(input, continue_thread);
    if (stop_.is_set()) {
      if (const int count = stop_run_descendants())
        console().print_format("[dim]Stopped {} started by this turn.[/]", count_noun(count, "sub-agent"));
    }
    ui::set_run_input_state(ui::RunInputState::finalizing);
    reader.run();
    region.run();
    release(result);
    offer_next_step(result);
    return result;
  }

 private:
  /// When the scope ends, what was typed and never read is handed back: to the next prompt, or as input.
  ScopeExit open_region() const {
    const auto labels = [] { return std::pair(engine::live_status_model(), work::modes::active_mode_label()); };
    const auto region = std::make_shared<ui::AppendInput>(console(), ui::RegionOptions{labels, engine::shimmer_label});
    const bool shown = repl_.depth == 0 && tui::stdin_is_terminal() && region->start();
    return ScopeExit([region, shown, lines = typed_lines_] {
      const Strings unread = lines->drain();
      if (shown) return ui::park_input(region->close());
      for (const auto& line : unread) runtime::enqueue_user_input(line);
    });
  }

  std::shared_ptr<commands::ProgressReporter> make_reporter(const std::string& input, bool continue_thread) const {
    runtime::ModelChoice model{runtime::aux_model_override()};
    if (model.model.empty()) {
      model = runtime::resolve_agent_model(
          agent_, {repl_.state->text("_model_override"), repl_.state->text("_provider_override")});
    }
    return std::make_shared<commands::ProgressReporter>(commands::ProgressOptions{
        repl_.deps->call_backend, repl_.sign_in, input, agent_id_, model, continue_thread ? nullptr : repl_.state});
  }

  TurnResult run_engine(const std::string& input, bool continue_thread) {
    try {
      const auto reporter = make_reporter(input, continue_thread);
      const ScopeExit reports = commands::offer_progress_reports(reporter);
      const ScopeExit bound = runtime::thread_agent(agent_id_);
      const bool stepwise = work::modes::get_active_mode().step;
      const Event interrupt = Event::any_of({stop_, shutdown_requested()});
      return engine::run_agent_loop({
          .deps = repl_.deps,
          .input = agents::supervision::auto_pilot::prepare_input(
              input, {repl_.deps, interrupt, continue_thread ? repl_.state->thread() : runtime::Thread()}),
          .session = repl_.sign_in,
          .state = repl_.state,
          .chat_history = repl_.chat_history,
          .events_cb = publish_events,
          .existing_session = repl_.interactive_session,
          .depth = agent_ ? runtime::guarded(agent_->depth) : 0,
          .agent_id = agent_ ? agent_id_ : "",
          .interrupt_event = interrupt,
          .message_queue = typed_lines_,
          .continue_thread = continue_thread,
          .max_loops_override = stepwise ? std::optional(1) : std::nullopt,
          .step_mode = stepwise,
          .foreground = repl_.depth == 0,
          .progress_cb = [&](const runtime::StatePtr& state,
                             engine::TurnPhase phase) { reporter->publish(*state, phase, children()); },
      });
    } catch (const std::exception& error) {
      crash_ = describe(error);
      return recover(input);
    }
  }

  TurnResult recover(const std::string& input) const {
    best_effort("recover a deleted working directory", terminal::recover_deleted_cwd);
    stop_run_descendants();
    runtime::AgentState& state = *repl_.state;
    for (const char* key : {"_active_tool", "_pending_history", "_pending_tool_calls"}) state.erase(key);
    runtime::Thread thread = state.thread();
    best_effort("close the failed turn", [&] {
      engine::close_failed_turn(*repl_.chat_history, &thread, ExitReason::runtime_error, &console(), state, crash_);
    });
    state.set_thread(std::move(thread));
    runtime::journal::append("turn_crashed", Json::object({{"error", crash_},
                                                           {"traceback", crash_},
                                                           {"session_id", state.text("_session_id")},
                                                           {"agent_id", agent_id_}}));
    runtime::add_debug_log({.timestamp = iso_local(),
                            .user_input = first_chars(input, 2000),
                            .reply = crash_,
                            .done = true,
                            .error = true});
    console().print_format(
        "[red]{} Agent runtime error: {}[/]\n[dim]The session was preserved. Use /continue to retry from the latest "
        "checkpoint.[/]",
        tui::symbols::FAIL, crash_);
    return {.exit_reason = ExitReason::runtime_error,
            .state = repl_.state,
            .session = repl_.interactive_session,
            .history_recorded = true};
  }

  /// The children that have to do with this turn, for a progress report.
  Json children() const {
    constexpr size_t most = 20;
    Json records = Json::array();
    const auto lock = runtime::lock_registry();
    for (size_t i = 0; agent_ && i < std::min(most, agent_->child_ids.size()); ++i) {
      const AgentPtr child = runtime::get_agent(agent_->child_ids[i]);
      if (!child || (earlier_agents_.contains(child->id) && !runtime::is_working(child->status))) continue;
      const std::string task =
          child->active_assignment ? child->active_assignment->task : child->state->text("objective");
      records.push_back(Json::object({{"agent_id", child->id},
                                      {"status", to_string(child->status)},
                                      {"task", first_chars(task, 500)},
                                      {"last_reply", first_chars(child->last_reply, 1000)}}));
    }
    return records;
  }

  /// Aborts the subtrees that began during this turn and still work. Returns their number.
  int stop_run_descendants() const {
    std::set<std::string> started = runtime::agent_descendants(agent_id_);
    std::erase_if(started, [this](const std::string& id) { return earlier_agents_.contains(id); });
    return static_cast<int>(std::ranges::count_if(started, [&](const std::string& id) {
      const AgentPtr agent = runtime::get_agent(id);
      return agent && !started.contains(runtime::guarded(agent->parent_id)) &&
             runtime::is_working(runtime::guarded(agent->status)) && runtime::abort_agent(id);
    }));
  }

  void release(const TurnResult& result) const {
    if (leased_) {
      if (result.session) runtime::set_guarded(agent_->runtime_session, result.session);
      const bool failed = !result.success() && !stop_.is_set();
      runtime::finish_primary_run(agent_id_, {.reply = or_default(result.msg, result.state->text("lastReply")),
                                              .error = or_default(crash_, failed ? to_string(result.exit_reason) : ""),
                                              .aborted = stop_.is_set()});
    }
    stop_.clear();
  }

  static void offer_next_step(const TurnResult& result) {
    if (!work::modes::get_active_mode().step || !runtime::is_continuable_reason(to_string(result.exit_reason))) return;
    if (!ui::pending_prompt_default().get().empty()) return;
    ui::pending_prompt_default().set("/continue");
    console().print("[dim]STEP paused. Press Enter to run the next step (input pre-filled with /continue).[/]");
  }

  const ReplContext& repl_;
  const AgentPtr agent_;
  const std::string agent_id_;
  const bool leased_;
  const Event stop_;
  const std::shared_ptr<runtime::MessageQueue> typed_lines_;
  const std::set<std::string> earlier_agents_ = runtime::agent_descendants(agent_id_);
  std::string crash_;
};

}  // namespace

TurnResult run_foreground_turn(const ReplContext& repl, const std::string& input, bool continue_thread) {
  const AgentPtr agent = runtime::get_current_agent();
  const bool primary = agent && runtime::guarded(agent->role) == runtime::AgentRole::primary;
  if (primary) {
    if (const Outcome lease = runtime::begin_primary_run(agent->id); !lease)
      return hand_to_running_turn(repl, input, lease);
  }
  return ForegroundTurn(repl, agent, primary).run(input, continue_thread);
}

}  // namespace qorvane::app
