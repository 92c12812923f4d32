#include "ui/approval.hpp"

#include "foundation/runtime_config.hpp"
#include "safety/classifiers.hpp"
#include "safety/command_parse.hpp"
#include "safety/policy.hpp"
#include "safety/runtime_state.hpp"
#include "tui/console.hpp"
#include "tui/symbols.hpp"
#include "work/session_approvals.hpp"

namespace qorvane::ui {

using tui::console;
using work::session_approvals;

namespace {

/// The question for a command that no standing approval may answer, if it is one: its program is
/// known only when it runs, it writes a guarded store, or it touches credential material.
std::optional<std::string> question_for_each_time(const std::string& command, const safety::Analysis& analysis,
                                                  const Strings& spellings) {
  if (analysis.risks.contains(safety::Risk::unresolved_command))
    return "Its program is known only when it runs: it may delete. Run it?";
  if (safety::writes_guarded_store(command)) return "It changes the policy, the trust, a key or the sign-in. Run it?";
  if (std::ranges::any_of(spellings, safety::names_credential_material))
    return "It touches credential material. Run it?";
  return std::nullopt;
}

}  // namespace

bool request_command_approval(const std::string& command, const std::string& reason) {
  const std::string body = join_present({command, reason}, "\n");
  const std::string unwrapped = safety::unwrap_parent(command);
  const safety::Analysis analysis = safety::analyze(unwrapped);
  const Strings spellings = safety::effective_commands(unwrapped, analysis);
  if (std::ranges::any_of(spellings, safety::is_delete_command)) {
    return request_file_delete_approval(command, "DELETE via shell command\n" + command, reason);
  }
  if (std::ranges::any_of(spellings, safety::is_destructive_git_command))
    return confirm({"approve", body, "Destructive git command — run it?"});
  if (const auto question = question_for_each_time(unwrapped, analysis, spellings))
    return confirm({.title = "approve", .body = body, .question = *question, .waits_for_answer = true});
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
  if (safety::is_guarded_store_path(path)) {
    return confirm({.title = "apply",
                    .body = body,
                    .question = "It changes the policy, the trust, a key or the sign-in. Apply it?",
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
  if (decision.denied()) return Outcome::failure("Blocked by policy: " + decision.reason);
  if (decision.allowed()) return Outcome::success();
  if (remote_source)
    return Outcome::failure("Remote command requires approval (use the /exec channel): " + decision.reason);
  const bool approved =
      !foundation::config_flag("confirm_direct_commands") || request_command_approval(command, decision.reason);
  return approved ? Outcome::success() : Outcome::failure("User denied: " + decision.reason);
}

}  // namespace qorvane::ui
