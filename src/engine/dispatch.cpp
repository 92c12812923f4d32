/*
 * Runs the tool calls of one step, one position after another. Each call is announced, passes the
 * gates, the hook and the command screen, is invoked, and has its result cleaned and reported; the
 * first stage that yields a result of its own keeps the tool from running. Read-only calls may run
 * ahead together, but their results are still handed out in the order of the calls. The rows that
 * this leaves feed the failure ledger once the step is over.
 */
#include "engine/dispatch.hpp"

#include <fmt/format.h>

#include <map>

#include "base/utf8.hpp"
#include "engine/call_effects.hpp"
#include "engine/call_reporter.hpp"
#include "engine/checkpoint.hpp"
#include "engine/gates.hpp"
#include "engine/live_rows.hpp"
#include "engine/read_only_batch.hpp"
#include "engine/step_record.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/short_memory.hpp"
#include "runtime/terminals.hpp"
#include "safety/credential_content.hpp"
#include "safety/store_guard.hpp"
#include "terminal/descendants.hpp"
#include "terminal/process_table.hpp"
#include "tui/symbols.hpp"

namespace qorvane::engine {
namespace {

using runtime::ToolResult;
namespace result_flag = runtime::result_flag;

constexpr size_t max_calls_per_step = 8;

// Built anew for each invocation, since an earlier call may have changed the working directory or
// the shell.
runtime::ToolCtx tool_context(const Turn& turn) {
  return {.deps = turn.deps,
          .agent_id = turn.agent_id,
          .session = turn.session,
          .events_cb = turn.events_cb,
          .cwd = turn.cwd(),
          .task_cwd = turn.task_cwd(),
          .state = turn.state,
          .run_id = turn.run_id,
          .session_id = turn.session_id,
          .parent_agent_id = turn.state->text("_parent_agent_id"),
          .interactive_session = turn.shell(),
          .interrupt_event = turn.interrupt,
          .stationed_terminal = turn.stationed_terminal(),
          .depth = turn.depth};
}

/// Keeps everybody else from typing into the terminal that a `terminal.send` names. No value when the
/// turn was interrupted while another command held it.
std::optional<ScopeExit> hold_target_terminal(const PreparedCall& call, const Event& interrupt) {
  // An empty guard is still a value: for another tool, or a name without a session, the caller
  // goes on with nothing locked. Only an interrupt gives no value.
  const auto session =
      call.name == "terminal.send" ? runtime::terminal_session(trim(call.arguments["name"].text())) : nullptr;
  if (!session) return ScopeExit();
  // Waits in slices of 50 ms, so an interrupt is noticed soon even while a long command holds the
  // lock.
  while (!session->command_lock.try_lock_for(50ms)) {
    if (interrupt.is_set()) return std::nullopt;
  }
  return ScopeExit([session] { session->command_lock.unlock(); });
}

constexpr std::string_view not_run_on_final_step =
    "Not run: the turn reached its step limit, and this last request offered no tools.";

/// What the guard of the stores put back is the call's failure, which the model reads first.
void report_put_backs(ToolResult& result, const std::vector<safety::store_guard::PutBack>& put_backs) {
  if (put_backs.empty()) return;
  Strings lines;
  for (const auto& put_back : put_backs) lines.push_back(safety::store_guard::blocked_text(put_back));
  // The tool's own error is kept, below the lines about what was put back.
  if (const std::string error = result["error"].text(); !error.empty()) lines.push_back(error);
  result.set("ok", false).set("error", join(lines, "\n")).set("policy", "deny");
}

/// The calls of one step.
class Dispatcher {
 public:
  // Prepares every call up front. The list doesn't change afterwards, so references into it stay
  // valid, and a position means the same call in `calls_`, `hook_verdicts_` and `batch_`.
  Dispatcher(Turn& turn, Step& step, FailureLedger& ledger)
      : turn_(turn), step_(step), ledger_(ledger), reporter_(turn, step) {
    for (const gateway::ToolCall& call : step.response.tool_calls) {
      calls_.push_back(prepare_tool_call(call, calls_.size(), step.index));
    }
  }

  Stop run() {
    for (size_t position = 0; position < calls_.size() && !denied_; ++position) {
      if (turn_.interrupt.is_set()) {
        // The call at this position counts as skipped too: with 5 calls and an interrupt seen
        // before position 2, the message says 3.
        turn_.console().print_format("\n[yellow]Interrupted — skipping remaining {} tool call(s).[/yellow]",
                                     calls_.size() - position);
        break;
      }
      if (!calls_[position].name.empty()) run_call(position);
    }
    reporter_.flush();
    reporter_.close_step();
    // Failures are counted only now, so two equal calls in one step don't see each other's
    // failure; the next step does.
    ledger_.record(step_.rows);
    if (!denied_) return std::nullopt;
    // What ran before the refusal has happened, and the model must hear of it and of the refusal.
    step_.denied = true;
    record_step(turn_, step_);
    turn_.say("\n[yellow]User denied approval — terminating task.[/yellow]");
    return ExitReason::user_denied;
  }

 private:
  void run_call(size_t position) {
    const PreparedCall& call = calls_[position];
    reporter_.announce(call);
    // The last request of the turn offered no tools, so a call in its reply is not the model's to make.
    if (step_.final) return reporter_.refused(call, refused_result(call, std::string(not_run_on_final_step)), false);
    if (const auto warning = ledger_.take_warning(call)) turn_.warn(*warning);
    if (const auto refusal = authorize_tool_call(turn_, step_, ledger_, call)) return refuse(call, *refusal);

    // The clock, the tick count and the store guard all start before the hook and the tool, so
    // that they cover whatever either of them does.
    const TimePoint started = Clock::now();
    const int64_t began = terminal::ticks_since_boot();
    safety::store_guard::ModelCall guarded;
    std::optional<ToolResult> result;
    // Once `result` holds a value here, the tool is not invoked, but the result still passes
    // through all the steps below.
    if (!hook_allows(position)) {
      result = refused_result(call, "blocked by pre_tool hook");
    } else if (call.is_shell_flavored) {
      if (contains(policy_command(call), "tmux")) terminal::descendants::note_model_tmux();
      result = screen_command(turn_, step_, call);
    }
    // Compared with the state after the call, so `stopped_in` names the call during which the
    // interrupt came, and not one that began after it.
    const bool interrupted_before = turn_.interrupt.is_set();
    if (!result) result = invoke(position);
    // Whatever printed it, no private key or known secret reaches the thread, and so neither a request nor a log.
    safety::mask_credential_content(*result);
    // What runs commands may drive the tmux server the program runs in, whatever it calls the program that does.
    if (call.is_shell_flavored) terminal::descendants::note_panes_started_since(began);
    // Has to precede `read_flags` and the report, as it can turn a success into a failure.
    report_put_backs(*result, guarded.finish());
    if (!interrupted_before && turn_.interrupt.is_set()) step_.stopped_in = call.display_name;
    // Read before the next line moves the result away.
    read_flags(*result);
    reporter_.finished(call, std::move(*result), elapsed_since(started));
  }

  void refuse(const PreparedCall& call, const Refusal& refusal) {
    // A count above zero marks a refusal for repetition. The ledger skips rows with this mark, so
    // a blocked call doesn't raise its own count.
    const bool repeat_blocked = refusal.repeat_count > 0;
    reporter_.refused(call, refused_result(call, register_refusal(turn_, call, refusal)), repeat_blocked);
    if (!repeat_blocked) return;
    turn_.say("[red]{} Blocked repeated failing call `{} {}` (failed {}× already).[/red]", tui::symbols::WARN,
              call.name, first_chars(call.salient, 60), refusal.repeat_count);
  }

  /// The hook is asked once about each call, though a batch asks ahead of the call's turn.
  bool hook_allows(size_t position) {
    // A new position starts as false and then gets the hook's answer; a position asked about
    // earlier returns the stored one.
    const auto [verdict, is_new] = hook_verdicts_.try_emplace(position);
    if (!is_new) return verdict->second;
    const PreparedCall& call = calls_[position];
    return verdict->second = trigger_hooks("pre_tool", Json::object({{"tool", call.name},
                                                                     {"args", call.arguments},
                                                                     {"agent_id", turn_.agent_id},
                                                                     {"depth", turn_.depth},
                                                                     {"call_id", call.call_id},
                                                                     {"loop", step_.number()}}));
  }

  ToolResult invoke(size_t position) {
    const PreparedCall& call = calls_[position];
    turn_.send({runtime::LoopEvent::Type::tool_started, call.display_name, call.call_id, call.salient});
    runtime::ToolCtx ctx = tool_context(turn_);
    ToolResult result = invoke_with_status(position, ctx);
    // The tool gets the context by reference and may replace the shell in it; the turn has to take
    // over the new one, or later calls would use the old.
    if (ctx.interactive_session != turn_.shell()) turn_.adopt_shell(ctx.interactive_session);
    apply_call_effects(turn_, call, result);
    return result;
  }

  ToolResult invoke_with_status(size_t position, runtime::ToolCtx& ctx) {
    const PreparedCall& call = calls_[position];
    // Both this guard and the terminal's live until the function returns, and so span the
    // invocation.
    const ScopeExit status = turn_.renders ? activity_status(turn_.console(), call.name, call.salient) : ScopeExit();
    const auto terminal = hold_target_terminal(call, turn_.interrupt);
    if (!terminal) return refused_result(call, "interrupted while waiting for the terminal");
    if (Outcome cap = runtime::check_write_cap(*turn_.state, call.name, call.arguments); !cap) {
      return runtime::tool_error(std::move(cap.message));
    }
    // Runs at most once with results, at the first call that gets this far. If call 1 of 0, 1 and
    // 2 is refused, the batch is given 0 and 2; call 2 then finds its result waiting when its turn
    // comes.
    if (batch_.empty() && can_batch_read_only(calls_))
      batch_ = dispatch_read_only_batch(calls_, runnable_from(position), ctx);
    // Each position is run once, so its result can be moved out. A position without a value falls
    // through and is invoked on its own.
    if (!batch_.empty() && batch_[position]) return std::move(*batch_[position]);
    ToolResult result = invoke_tool(call, ctx);
    // In a step that sets the write cap, the cap stays whatever the call's result.
    if (!step_.sets_write_cap) runtime::lift_write_cap_after(*turn_.state, call.name, result);
    return result;
  }

  /// Judging later calls early is sound, as no read-only call changes what another is judged by.
  std::vector<size_t> runnable_from(size_t first) {
    // `run_call` has already cleared the first position, so only the later ones are judged. The
    // hook is asked only about calls that the gates let through.
    std::vector<size_t> runnable{first};
    for (size_t position = first + 1; position < calls_.size(); ++position) {
      if (!authorize_tool_call(turn_, step_, ledger_, calls_[position]) && hook_allows(position)) {
        runnable.push_back(position);
      }
    }
    return runnable;
  }

  void read_flags(const ToolResult& result) {
    // A completion signal doesn't replace an earlier one, whereas a submitted plan below replaces
    // whatever was there.
    if (result[result_flag::task_complete].truthy()) {
      if (step_.signalled == CompletionSource::none) step_.signalled = CompletionSource::task_complete;
      step_.summary = result["summary"].str_or(step_.summary);
    }
    if (result[result_flag::plan_submitted].truthy()) {
      step_.signalled = CompletionSource::plan_submitted;
      step_.summary = fmt::format("Plan revision {} is ready for user review.", result["revision"].text());
    }
    // Overwritten by each result, yet a refusal can't get lost, because the loop in `run` stops as
    // soon as this is true. With the setting off, a refusal is just another result and the next
    // call runs.
    denied_ = result[result_flag::user_denied].truthy() && foundation::config_flag("deny_exits_loop");
  }

  Turn& turn_;
  Step& step_;
  FailureLedger& ledger_;
  CallReporter reporter_;
  std::vector<PreparedCall> calls_;
  std::map<size_t, bool> hook_verdicts_;
  std::vector<std::optional<ToolResult>> batch_;  ///< empty until the batch has run
  bool denied_ = false;
};

}  // namespace

Stop run_tool_calls(Turn& turn, Step& step, FailureLedger& ledger) {
  auto& calls = step.response.tool_calls;
  if (calls.empty()) return std::nullopt;
  // With 11 calls the first 8 stay and 3 are dropped. The warning is written before the list
  // shrinks, since it quotes the full count.
  if (calls.size() > max_calls_per_step) {
    turn.note_warning(
        fmt::format("Emitted {} tool calls; the first {} ran and the rest were dropped. Re-issue the dropped ones.",
                    calls.size(), max_calls_per_step));
    calls.resize(max_calls_per_step);
  }
  // Sees the shortened list, so a dropped call can't cause a checkpoint.
  ensure_undo_checkpoint(turn, step);
  return Dispatcher(turn, step, ledger).run();
}

}  // namespace qorvane::engine
