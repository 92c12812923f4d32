/*
 * Follows one turn from its input to its exit reason and feeds the signal logs on the way. The
 * constructor compares the input with the thread and may start a classifier in the background. Its
 * note lands in a slot shared with that job, and the next prompt to be built takes it from there.
 * Finished calls go to two further logs, each behind its own flag, and all records of the turn
 * carry the same run ids.
 */
#include "engine/signal_recorder.hpp"

#include "base/data.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "engine/side_model.hpp"
#include "engine/turn.hpp"
#include "foundation/runtime_config.hpp"
#include "memory/signals/repair_signals.hpp"
#include "memory/signals/tool_signals.hpp"

namespace qorvane::engine {
namespace {

namespace repair = memory::repair_signals;

/// The input of any other agent was written by the program, and says nothing of what the user thinks.
bool is_users_own(const Turn& turn) { return turn.agent_id.empty() || !turn.background; }

class SignalRecorder : public TurnObserver {
 public:
  // Whether repairs are recorded is settled once, so a turn whose input was examined is also one
  // whose end is reported.
  explicit SignalRecorder(const Turn& turn)
      : run_{turn.session_id, turn.run_id}, records_repairs_(repair::enabled() && is_users_own(turn)) {
    if (!records_repairs_) return;
    repair::noting_failure("on_user_turn", [&] {
      const auto followup = repair::on_user_turn(turn.input, turn.context.thread(), run_);
      if (followup) repair::noting_failure("launch_classifier", [&] { launch_repair_classifier(turn, *followup); });
    });
  }

  void before_prompt(Turn& /*turn*/, const Step& step, PromptParts& parts) override {
    step_number_ = step.number();
    // Taking the note empties the slot, so a note stands in one prompt and later steps get an
    // empty one.
    parts.repair_note = note_->exchange({});
  }

  void after_call(Turn& /*turn*/, const PreparedCall& call, const runtime::ToolResult& result,
                  const CallRow& row) override {
    // The step number is the one that the last `before_prompt` stored. A row without an elapsed
    // time counts as 0 seconds.
    const memory::FinishedCall finished{.tool = call.name,
                                        .arguments = call.arguments,
                                        .result = result,
                                        .output = row.output,
                                        .returncode = row.returncode,
                                        .elapsed = Seconds(row.elapsed_seconds.value_or(0)),
                                        .run = run_,
                                        .step = step_number_};
    if (foundation::config_flag("precheck_capture")) memory::precheck::record_sample(finished);
    if (foundation::config_flag("rag_capture")) memory::rag_signals::on_tool(finished);
  }

  void after_turn(Turn& /*turn*/, const TurnResult& result) override {
    if (records_repairs_) repair::noting_failure("on_turn_end", [&] { repair::on_turn_end(result.exit_reason, run_); });
  }

 private:
  /// The turn does not wait for it: a note that comes too late is never read.
  void launch_repair_classifier(const Turn& turn, const repair::Followup& followup) const {
    const repair::Judges judges{
        .classify = side_model(turn, data_prompt("prompts/repair/classify.md"), "repair_signal"),
        .reflect = side_model(turn, data_prompt("prompts/repair/reflect.md"), "repair_reflection")};
    // The job captures copies and a share of `note_`, never `this`, because it may still run when
    // the recorder is gone.
    run_in_background("repair-signals",
                      [followup, judges, note = note_] { note->set(repair::review_followup(followup, judges)); });
  }

  const memory::RunIds run_;
  const bool records_repairs_;
  const std::shared_ptr<Locked<std::string>> note_ = std::make_shared<Locked<std::string>>();
  int step_number_ = 0;
};

}  // namespace

std::unique_ptr<TurnObserver> record_signals(const Turn& turn) { return std::make_unique<SignalRecorder>(turn); }

}  // namespace qorvane::engine
