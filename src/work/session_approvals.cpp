/*
 * Keeps the session's two approval flags, for writes and for commands, in step with the chosen
 * mode. apply_mode_choice switches the mode and then sets the flags, either to everything or
 * through sync_session_approval_from_mode. There a posture given at start-up takes precedence over
 * the mode's own.
 */
#include "work/session_approvals.hpp"

#include "work/plan_mode.hpp"

namespace qorvane::work {
namespace {

using modes::AutoApprove;

// A choice but not a mode: it activates `act` and sets both flags.
constexpr std::string_view always_choice = "act-always";

Locked<std::optional<AutoApprove>> startup_posture;

void apply_posture(AutoApprove posture) {
  const auto approvals = session_approvals().lock();
  // Assigned, not added, so a narrower posture withdraws what an earlier one allowed.
  approvals->all_writes = posture == AutoApprove::writes || posture == AutoApprove::all;
  approvals->all_commands = posture == AutoApprove::commands || posture == AutoApprove::all;
}

}  // namespace

Locked<SessionApprovals>& session_approvals() {
  static Locked<SessionApprovals> approvals;
  return approvals;
}

void set_startup_auto_approve(std::optional<AutoApprove> posture) { startup_posture.set(posture); }

void sync_session_approval_from_mode() { apply_posture(startup_posture.get().value_or(modes::get_auto_approve())); }

Outcome apply_mode_choice(std::string_view target) {
  const std::string choice = to_lower(trim(target));
  const bool plan = choice == "plan";
  if (plan && plan_mode::is_plan_mode()) return Outcome::success("PLAN mode is already active.");

  // Activated before plan mode is left: a mistyped name must not drop the plan and lift its limits.
  Outcome activated = modes::activate(plan || choice == always_choice ? "act" : choice);
  if (!activated) return activated;
  if (plan_mode::is_plan_mode()) plan_mode::exit_plan_mode();

  if (choice == always_choice) {
    apply_posture(AutoApprove::all);
    return Outcome::success("ACT* enabled: writes and commands are auto-approved this session.");
  }
  // Must follow the activation, because it reads the active mode. It also ends an earlier
  // act-always, unless the start-up posture approves everything.
  sync_session_approval_from_mode();
  if (!plan) return activated;
  plan_mode::arm_plan_mode();
  return Outcome::success("PLAN mode armed; describe the task in the next message.");
}

std::string current_mode_choice() {
  if (plan_mode::is_plan_mode()) return "plan";
  const std::string name = modes::get_active_mode().name;
  const auto approvals = session_approvals().lock();
  // Worked out from the flags, so `act` with a start-up posture of all is shown as act-always too.
  return name == "act" && approvals->all_writes && approvals->all_commands ? std::string(always_choice) : name;
}

}  // namespace qorvane::work
