/*
 * Puts a pending action to the person and returns the answer, unless a standing approval of the
 * session already covers it. authorize_direct_command sets the policy in front, and goes on to
 * request_command_approval only for a local command that the policy neither denies nor allows. An
 * "always" answer adds the command or the path to the session's sets, where later calls look it
 * up. Commands that always ask and writes to guarded stores are settled before that lookup, so no
 * standing approval answers for them.
 */
#include "ui/approval.hpp"

#include "foundation/runtime_config.hpp"
#include "safety/classifiers.hpp"
#include "safety/policy.hpp"
#include "safety/runtime_state.hpp"
#include "tui/console.hpp"
#include "tui/symbols.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::ui {

using tui::console;
using work::session_approvals;

bool request_command_approval(const std::string& command, const std::string& reason) {
  using safety::AlwaysAsks;
  const std::string body = join_present({command, reason}, "\n");
  const auto each_time = [&](std::string question) {
    return confirm({.title = "approve", .body = body, .question = std::move(question), .waits_for_answer = true});
  };
  // The kind read from the command itself wins. The reason is searched only when that gives none,
  // so a delete that also touches credentials still gets the delete prompt.
  AlwaysAsks kind = safety::always_asks(command);
  // The gate reads the command where it runs, which the spelling alone does not show.
  if (kind == AlwaysAsks::none && contains(reason, safety::credential_access_reason)) kind = AlwaysAsks::credential;
  switch (kind) {
    case AlwaysAsks::deletes:
      // The command stands where a file's path would, so that a delete through the shell meets the
      // same destructive prompt as a direct one.
      return request_file_delete_approval(command, "DELETE via shell command\n" + command, reason);
    case AlwaysAsks::destructive_git:
      return confirm({"approve", body, "Destructive git command — run it?"});
    case AlwaysAsks::unresolved:
      return each_time("Its program is known only when it runs, and may delete. Run it?");
    case AlwaysAsks::guarded_store:
      return each_time(fmt::format("It changes a store that {}. Run it?",
                                   safety::guarded_store_written(command).value_or(safety::guarded_stores_stake)));
    case AlwaysAsks::starts_this_program:
      return each_time(
          "It starts qorvane-cli, whose own commands can change the policy, the trust, keys and the sign-in. Run it?");
    case AlwaysAsks::schedules:
      return each_time(
          "It schedules work that runs later, outside the program, where nothing it writes is watched. "
          "Run it?");
    case AlwaysAsks::credential:
      return each_time("It touches credential material. Run it?");
    case AlwaysAsks::none:
      break;
  }
  // The lock lives as long as this `if` statement. It must be gone before the prompt below, which
  // may wait long for the person, and before the insert, which locks again.
  if (const auto standing = session_approvals().lock();
      standing->all_commands || standing->approved_commands.contains(command)) {
    return true;
  }
  const Answer answer = blocking_approval_prompt(
      {.title = "approve", .body = body, .question = "Run this command?", .allow_always = true});
  if (answer == Answer::always) {
    session_approvals().lock()->approved_commands.insert(command);
    console().print_format("[dim]{} `{}` auto-approved for this session.[/]", tui::symbols::ARROW_RR, command);
  }
  // Anything but a no goes ahead, so "always" covers this run as well as the later ones.
  return answer != Answer::no;
}

bool request_confirmation(const std::string& action, const std::string& reason) {
  return confirm({.title = "approve",
                  .body = join_present({action, reason}, "\n"),
                  .question = "Allow it?",
                  .waits_for_answer = true});
}

bool request_file_write_approval(const std::string& path, const std::string& diff_preview, const std::string& reason) {
  const std::string body = join_present({join_present({path, reason}, "\n"), trim_right(diff_preview, "\n")}, "\n\n");
  // Asked ahead of the standing approvals, so even `all_writes` does not let a guarded store be
  // changed without a question.
  if (const auto stake = safety::guarded_store_stake(path)) {
    return confirm({.title = "apply",
                    .body = body,
                    .question = fmt::format("It changes a store that {}. Apply it?", *stake),
                    .waits_for_answer = true});
  }
  if (const auto standing = session_approvals().lock();
      standing->all_writes || standing->approved_write_paths.contains(path)) {
    return true;
  }
  const Answer answer = blocking_approval_prompt(
      {.title = "apply", .body = body, .question = "Apply this change?", .allow_always = true});
  if (answer == Answer::always) {
    session_approvals().lock()->approved_write_paths.insert(path);
    console().print_format("[dim]{} Writes to {} auto-approved for this session.[/]", tui::symbols::ARROW_RR, path);
  }
  return answer != Answer::no;
}

bool request_file_delete_approval(const std::string& path, const std::string& preview, const std::string& reason) {
  return confirm({.title = "delete",
                  .body = join_present({path, reason, preview}, "\n"),
                  .question = "Delete this target?",
                  .destructive = true});
}

Outcome authorize_direct_command(const std::string& command, bool remote_source) {
  const safety::PolicyDecision decision = safety::evaluate(command, {.strict = remote_source});
  // A denial ends it for both sources, before the setting or the person is consulted.
  if (decision.denied()) return Outcome::failure("Blocked by policy: " + decision.reason);
  if (decision.allowed()) return Outcome::success();
  // A remote command that would need a question fails here instead of opening a prompt; only local
  // ones reach the lines below.
  if (remote_source)
    return Outcome::failure("Remote command requires approval (use the /exec channel): " + decision.reason);
  // With the setting off, `||` stops before the prompt, and a local command that the policy left
  // open runs without a question.
  const bool approved =
      !foundation::config_flag("confirm_direct_commands") || request_command_approval(command, decision.reason);
  return approved ? Outcome::success() : Outcome::failure("User denied: " + decision.reason);
}

}  // namespace qorvane::ui
