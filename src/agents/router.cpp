/*
 * Chooses who takes a task, from the request and a list of candidates, and changes no agent
 * itself. A named target either gets the task or causes a refusal. Without one, the choice goes to
 * an eligible employee, then to a new child, then back to the parent. Both routes judge candidates
 * by `objection`.
 */
#include "agents/router.hpp"

#include "base/regex.hpp"
#include "engine/tool_scope.hpp"
#include "runtime/agents.hpp"

namespace qorvane::agents {
namespace {

using Action = RouteDecision::Action;

/// Why the candidate cannot take the task; empty when it can.
std::string_view objection(const RouteRequest& request, const Candidate& candidate) {
  const auto has_tag = [&](const std::string& tag) { return has_item(candidate.tags, tag); };
  // A denied tool stays denied even if the allow list names it. Without an allow list, whatever is
  // not denied may be used.
  const auto may_use = [&policy = candidate.tool_policy](const std::string& tool) {
    return !engine::tool_listed(tool, policy.denied_tools) &&
           (!policy.allowed_tools || engine::tool_listed(tool, *policy.allowed_tools));
  };
  // The first failed test supplies the reason, so the order matters: a busy agent of another
  // manager is reported as not a child, not as busy.
  if (candidate.parent_id != request.owner_id) return "Agent is not a direct child of this manager.";
  if (!runtime::is_employee(candidate.role)) return "Only persistent employees accept assignments.";
  if (candidate.terminated || !candidate.terminal_alive) return "Agent or its deployment terminal has ended.";
  if (candidate.busy) return "Agent already has active work.";
  if (!request.role.empty() && request.role != candidate.specialist_role) return "Specialist role does not match.";
  if (!std::ranges::all_of(request.capability_tags, has_tag)) return "Required capabilities are missing.";
  if (!std::ranges::all_of(request.required_tools, may_use)) return "Employee tool policy does not permit this task.";
  return {};
}

RouteDecision assign_to(const Candidate& candidate) {
  return {Action::assign, candidate.id, "Direct child; available; role and tool requirements match."};
}

RouteDecision reject(std::string_view reason) { return {.action = Action::reject, .reason = std::string(reason)}; }

}  // namespace

std::string_view action_name(RouteDecision::Action action) {
  // Indexed by the enum's value, so the names must keep the order of its members. `at` throws for
  // a value beyond them.
  static constexpr std::array names{"assign", "spawn", "parent", "reject"};
  return names.at(static_cast<size_t>(action));
}

RouteDecision decide(const RouteRequest& request, std::vector<Candidate> candidates, bool can_spawn) {
  if (is_blank(request.task)) return reject("Task cannot be empty.");
  if (!request.target_id.empty()) {
    const auto target = std::ranges::find(candidates, request.target_id, &Candidate::id);
    if (target == candidates.end()) return reject("Agent not found.");
    const std::string_view reason = objection(request, *target);
    return reason.empty() ? assign_to(*target) : reject(reason);
  }
  std::erase_if(candidates, [&](const Candidate& candidate) { return !objection(request, candidate).empty(); });
  // Taking the smallest id makes the choice independent of the candidates' order: of "bo" and
  // "ana", "ana" gets the task.
  if (request.reuse_employee && !candidates.empty()) return assign_to(std::ranges::min(candidates, {}, &Candidate::id));
  // Both the request and the caller must permit a new child.
  if (request.allow_spawn && can_spawn) {
    return {.action = Action::spawn, .reason = "Use an isolated child run; preserve employee ownership."};
  }
  return {.action = Action::parent, .reason = "No eligible execution target; keep this task with its parent."};
}

std::string suggest_role(std::string_view task) {
  static const Regex mixed(R"(\b(and|then)\s+(fix|implement|write|modify)\b|并修复|并修改|然后)");
  static const Regex reviewing(R"((review|audit)\b|审查|审阅|审核)");
  static const Regex exploring(R"((explore|trace|locate|inspect)\b|梳理|定位|查找)");
  const std::string text = to_lower(trim(task));
  // Tested first, so that a task which also changes things gets no read-only role: "review the
  // parser and fix it" gives an empty name, while "Review the parser" gives "reviewer".
  if (mixed.test(text)) return {};
  if (reviewing.match(text)) return "reviewer";
  return exploring.match(text) ? "explorer" : "";
}

}  // namespace qorvane::agents
