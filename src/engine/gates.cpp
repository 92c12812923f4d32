/*
 * Decides whether a prepared tool call may run and turns a refusal into a tool result or a text
 * for the model. authorize_tool_call asks the failure ledger and then the scope check, and
 * register_refusal takes such a Refusal and notes it in the agent's state. screen_command applies
 * the command policy, then the pre_command hook, then, for shell.exec, the interceptors, and stops
 * at the first that gives a result. An empty optional means that the call may go on.
 */
#include "engine/gates.hpp"

#include "base/utf8.hpp"
#include "engine/tool_scope.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "safety/runtime_state.hpp"
#include "safety/store_guard.hpp"

namespace qorvane::engine {
namespace {

using runtime::ToolResult;

// With 20 gaps stored, add_once drops a 21st, but the refusal itself is still returned in full.
constexpr size_t max_capability_gaps = 20;
// Begins with a space because register_refusal appends it directly to the refusal's text.
constexpr std::string_view escalation_hint =
    " If this capability is what the task actually requires, ask the agent that spawned you with "
    "agent_ask_parent(question=..., blocker=..., needed_capabilities=[...]) instead of working around it — it can "
    "widen your scope, revise the task, or tell you to proceed without it. You keep your context while you wait.";

// Sorts a refusal by phrases in its wording, so rewording a refusal at its source can change its
// kind here. The specific tests must come first: "not allowed for role" also contains "not
// allowed" and would otherwise end up as policy_denied.
std::string gap_kind(std::string_view refusal) {
  if (contains(refusal, "not available to agent")) return "unavailable";
  if (contains(refusal, "not allowed for role")) return "role_denied";
  if (contains_any(refusal, {"outside this workflow node's tool scope", "which cannot be widened from here"})) {
    return "scope_denied";
  }
  return contains_any(refusal, {"not allowed", "disabled"}) ? "policy_denied" : "blocked";
}

/// False when the list holds the item already, or is full.
bool add_once(runtime::AgentState& state, std::string_view list, const Json& item, size_t limit = SIZE_MAX) {
  // The test and the append share one callback and so see the same record. Its result becomes that
  // of add_once, which tells callers whether the item is new.
  return state.update([&](Json& record) {
    if (record[list].size() >= limit || has_item(record[list].items(), item)) return false;
    record.slot(list).push_back(item);
    return true;
  });
}

std::optional<ToolResult> intercept(const CommandInterceptor& interceptor, std::string_view via, std::string_view label,
                                    Turn& turn, Step& step, const PreparedCall& call) {
  // An unset interceptor counts the same as one that returns nothing: the call goes on.
  if (!interceptor) return std::nullopt;
  try {
    if (auto answer = interceptor(call.salient, turn, step)) {
      return runtime::tool_ok(std::move(*answer), {{"tool", call.name}, {"returncode", 0}, {"via", via}});
    }
  } catch (const std::exception& error) {
    // A failing interceptor is reported and then treated as having declined, so its error does not
    // block the command.
    turn.say("[red]{} error: {}[/red]", label, error.what());
  }
  return std::nullopt;
}

}  // namespace

ToolResult refused_result(const PreparedCall& call, std::string error) {
  return runtime::tool_error(std::move(error), {{"tool", call.name}, {"returncode", runtime::tool_failure_code}});
}

std::optional<Refusal> authorize_tool_call(const Turn& turn, const Step& step, const FailureLedger& ledger,
                                           const PreparedCall& call) {
  // The ledger comes first, so a call it blocks is refused with its failure count even when it is
  // out of scope too. A scope refusal keeps repeat_count at 0, which register_refusal reads as a
  // capability gap.
  if (auto block = ledger.block(call)) return Refusal{std::move(block->refusal), block->failures};
  if (Outcome scope = check_scope(call, *turn.state, turn.agent_id, step.authorised); !scope)
    return Refusal{std::move(scope.message)};
  return std::nullopt;
}

std::string register_refusal(Turn& turn, const PreparedCall& call, const Refusal& refusal) {
  std::string kind = "blocked";
  // A call blocked for repeated failure does not show a missing capability, so it stays off the
  // gap list and keeps the kind "blocked".
  if (refusal.repeat_count == 0) {
    kind = gap_kind(refusal.text);
    // The whole object is compared: an exact repeat adds nothing, while the same tool refused for
    // another reason takes a further entry.
    add_once(*turn.state, "_capability_gaps",
             Json::object({{"tool", call.name}, {"kind", kind}, {"reason", first_chars(refusal.text, 600)}}),
             max_capability_gaps);
  }
  const bool has_parent = turn.depth > 0 && turn.agent && !runtime::guarded(turn.agent->parent_id).empty();
  // Without a parent the kind is not marked as suggested, because add_once is then not reached.
  // With one, a second role_denied refusal returns the bare text, while a first scope_denied still
  // gets the hint.
  if (!has_parent || !add_once(*turn.state, "_escalation_suggested", kind)) return refusal.text;
  return refusal.text + std::string(escalation_hint);
}

PolicyCheck check_policy(const std::string& command, const safety::PolicyContext& context,
                         const runtime::LoopDeps& deps, bool announce) {
  const safety::PolicyDecision decision = safety::evaluate(command, context);
  if (decision.allowed()) return {};
  if (decision.denied()) {
    if (announce) deps.console->print_format("[bold red]BLOCKED:[/bold red] {}", decision.reason);
    return {.allowed = false, .reason = decision.reason};
  }
  if (announce) deps.console->print_format("[bold yellow]APPROVAL REQUIRED:[/bold yellow] {}", decision.reason);
  // Shared by the two paths on which no person decides. user_denied stays false there, so the
  // refusal is not put down to the user.
  PolicyCheck unasked{.allowed = false,
                      .reason = decision.reason + " (approval required but no approval channel available)",
                      .needs_approval = true};
  if (!deps.request_command_approval) return unasked;
  // Nobody can judge `rm -r *` without knowing where it runs.
  const std::string place = context.starts_in.empty() ? "" : "\nRuns in " + context.starts_in.string();
  // Stays false if the request fails, so a command never counts as approved without an answer.
  bool approved = false;
  best_effort("ask approval for a command",
              [&] { approved = deps.request_command_approval(command, decision.reason + place); });
  // No standing approval answers for a change of a guarded store: the person saw it, and the change is theirs.
  if (const auto stake = approved ? safety::guarded_store_written(command, context.cwd) : std::nullopt)
    safety::store_guard::note_person_approval(*stake);
  // A standing approval still answers where nobody can be asked; a refusal there is nobody's.
  if (!approved && deps.nobody_to_ask()) return unasked;
  // An approved command keeps its reason and needs_approval, from which screen_command makes a
  // warning in the turn.
  return {.allowed = approved,
          .reason = (approved ? "" : "User denied: ") + decision.reason,
          .needs_approval = true,
          .user_denied = !approved};
}

/// Keys typed into another terminal run in its shell: in the directory it last reported, with its variables.
safety::PolicyContext policy_context(const Turn& turn, const PreparedCall& call) {
  safety::PolicyContext context{.cwd = turn.cwd(),
                                .starts_in = call.arguments["cwd"].text(),
                                .agent_id = turn.agent_id,
                                .typed = is_one_of(call.name, {"terminal.send", "session.keys"})};
  if (call.name != "terminal.send") return context;
  const std::string name = call.arguments["name"].text();
  context.shell = "terminal " + name;
  // A cwd given in the call wins over the directory that the terminal last reported. Without a
  // session of that name, starts_in stays as the call gave it.
  if (const auto session = runtime::terminal_session(name); session && context.starts_in.empty())
    context.starts_in = session->marks.lock()->last_cwd;
  return context;
}

std::optional<ToolResult> screen_command(Turn& turn, Step& step, const PreparedCall& call) {
  const safety::PolicyContext context = policy_context(turn, call);
  // A call that lacks its command is not judged by its label, which would be refused as a command it is not
  // ("?: "); it reaches its tool, which says what is missing.
  const std::string command = policy_command(call);
  // An empty command gets the default PolicyCheck, which allows it, and still goes through the
  // hook below. Verdicts are announced only when the turn has an events_cb.
  const PolicyCheck policy =
      command.empty() ? PolicyCheck{} : check_policy(command, context, *turn.deps, turn.events_cb != nullptr);
  if (!policy.allowed) {
    ToolResult result = refused_result(call, "BLOCKED: " + policy.reason).set("policy", "deny");
    // Each policy refusal carries "deny"; this flag alone tells a person's no from a rule's.
    if (policy.user_denied) result.set(runtime::result_flag::user_denied, true);
    return result;
  }
  if (policy.needs_approval) turn.note_warning("Policy: " + policy.reason);

  // Triggered after the policy, so the hook does not see a command that the policy refused.
  if (!trigger_hooks("pre_command", Json::object({{"command", call.salient},
                                                  {"depth", turn.depth},
                                                  {"agent_id", turn.agent_id},
                                                  {"tool", call.name},
                                                  {"call_id", call.call_id}}))) {
    return refused_result(call, "BLOCKED by pre_command hook");
  }
  // Other tools may run from here on. For shell.exec the project loop is asked first, and its
  // answer keeps the extension from being asked.
  if (call.name != "shell.exec") return std::nullopt;
  if (auto answer = intercept(seams().project_loop_hook, "loop_command", ".qorvane/loop.py", turn, step, call)) {
    return answer;
  }
  return intercept(seams().extension_intercept, "extension_loop", "Extension loop", turn, step, call);
}

}  // namespace qorvane::engine
