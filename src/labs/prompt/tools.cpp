/*
 * Turns the arguments of six prompt tools into calls on the Prompt Lab store and the prompt
 * optimiser, and their outcomes into tool results. Handlers check required arguments first and
 * answer with an error result before anything is stored. The two feedback tools capture a record
 * and then try to start an optimiser for it, while the drafting tools file a candidate under a
 * feedback id that the caller passes back. The lab draft differs in that it first binds the thread
 * to the lab root held in the caller's state, because the store works on whichever root is in
 * force.
 */
#include "labs/prompt/tools.hpp"

#include "labs/prompt/optimizer.hpp"
#include "labs/prompt/skill_patches.hpp"
#include "labs/prompt/store.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::labs::prompt_lab {
namespace {

/// The lab of the worker's branch, which need not be the project the process is in now.
std::string caller_lab_root(const runtime::ToolCtx& ctx) {
  // With an agent id the root comes from that agent's own state. Without one, or when the lookup
  // finds nobody, it comes from the state of the call. An empty text is acceptable, as
  // ProjectScope then keeps the binding already in force.
  const runtime::AgentPtr agent = ctx.agent_id.empty() ? nullptr : runtime::get_agent(ctx.agent_id);
  return agent ? agent->state->text("_prompt_lab_root") : ctx.state->text("_prompt_lab_root");
}

runtime::ToolResult lab_draft(const Json& args, runtime::ToolCtx& ctx) {
  try {
    // Must be alive before draft_patch runs and until it returns, or the patch would go to the lab
    // that the thread is otherwise bound to. Being inside the try, an Error raised while binding
    // also becomes a tool error.
    ProjectScope scope(caller_lab_root(ctx));
    // Tests that are not an array are replaced by an empty one, so a malformed value does not stop
    // the draft.
    const Json patch =
        draft_patch(args["branch_id"].text(), args["title"].text(), args["content"].text(), args["rationale"].text(),
                    args["diagnosis"].text(), args["tests"].is_array() ? args["tests"] : Json::array());
    const std::string id = patch["id"].str();
    return runtime::tool_ok(
        fmt::format("Prompt Lab patch {} drafted. It is NOT active. Ask the user to run /prompt test {} and review it.",
                    id, id),
        {{"patch_id", id}});
  } catch (const Error& error) {
    return runtime::tool_error(error.what());
  }
}

/// Starts the optimiser for captured feedback. The feedback is kept whether or not it starts. The optimiser is the
/// caller's child, which holds no tool beyond the caller's: the feedback it works from is the caller's text.
runtime::ToolResult start_optimizer(std::string_view kind, const std::string& feedback_id, runtime::ToolCtx& ctx) {
  std::string child;
  // The current agent stands in only when the call names no agent. An id that is not found gives
  // null, with no second lookup, and then nothing is spawned.
  const runtime::AgentPtr agent =
      ctx.agent_id.empty() ? runtime::get_current_agent() : runtime::get_agent(ctx.agent_id);
  if (agent) {
    try {
      child = prompt_opt::spawn_optimizer(feedback_id, agent->id, ctx.deps, ctx.session);
    } catch (const Error&) {
      child.clear();
    }
  }
  // An empty child id covers both a missing agent and a failed spawn. The result is still ok and
  // carries the feedback id, since the record was stored before this function was called.
  if (child.empty()) {
    return runtime::tool_ok(fmt::format("{} captured ({}). No optimizer spawned (no active agent).", kind, feedback_id),
                            {{"feedback_id", feedback_id}});
  }
  return runtime::tool_ok(fmt::format("{} captured ({}), optimizer spawned: {}", kind, feedback_id, child),
                          {{"feedback_id", feedback_id}, {"child_agent_id", child}});
}

runtime::ToolResult feedback(const Json& args, runtime::ToolCtx& ctx) {
  const std::string description = args["description"].text();
  // Trimming serves only the check: a description of nothing but blanks is refused, but one that
  // passes is captured with its surrounding space intact.
  if (trim(description).empty()) return runtime::missing_argument("description");
  // The capture is evaluated as an argument, so the feedback has its id before any optimiser is
  // started.
  return start_optimizer("Feedback", prompt_opt::capture_feedback(description)["id"].str(), ctx);
}

runtime::ToolResult structured_feedback(const Json& args, runtime::ToolCtx& ctx) {
  Json report = Json::object();
  // Every key is set whether or not the caller sent it, so the checks below can read the report
  // without testing for presence.
  for (const char* key : {"task", "expected", "actual", "category", "minimal_fix", "regression_tests"}) {
    report.set(key, args[key].text());
  }
  // One of the two is enough: an empty task with the actual result "crash" passes, and only both
  // empty is refused.
  if (report["task"].str().empty() && report["actual"].str().empty()) {
    return runtime::tool_error("missing 'task' and 'actual' (at least one required)");
  }
  // The category is optional, so an empty one skips the check. Any other must be a known one, and
  // the error lists the valid names in quotes so that the caller can correct the call.
  if (const std::string category = report["category"].str();
      !category.empty() && !prompt_opt::is_failure_category(category)) {
    Strings quoted;
    for (std::string_view each : prompt_opt::failure_categories) quoted.push_back(fmt::format("'{}'", each));
    return runtime::tool_error(fmt::format("invalid category '{}'. Valid: [{}]", category, join(quoted, ", ")));
  }
  return start_optimizer("Structured feedback", prompt_opt::capture_structured_failure(report)["id"].str(), ctx);
}

runtime::ToolResult draft(const Json& args, runtime::ToolCtx& /*ctx*/) {
  const std::string patch = args["patch"].text();
  const std::string rationale = args["rationale"].text();
  // Either text alone will do, but the feedback id below is required in every case.
  if (patch.empty() && rationale.empty()) return runtime::tool_error("missing 'patch' and 'rationale'");
  const std::string feedback_id = args["feedback_id"].text();
  if (feedback_id.empty()) return runtime::missing_argument("feedback_id");
  const std::string id = prompt_opt::draft_candidate(feedback_id, patch, rationale)["id"].str();
  return runtime::tool_ok(fmt::format("Candidate {} drafted.", id), {{"candidate_id", id}});
}

runtime::ToolResult review(const Json& args, runtime::ToolCtx& /*ctx*/) {
  const Json candidate = prompt_opt::read_candidate(args["id"].text());
  if (candidate.is_null()) return runtime::tool_error("No candidate found");
  return runtime::tool_ok(candidate);
}

runtime::ToolResult skill_patch(const Json& args, runtime::ToolCtx& /*ctx*/) {
  // The defaults are filled in before the checks: a call without file and mode is treated as an
  // append to SKILL.md, and so needs a patch.
  const prompt_opt::SkillPatchDraft draft{.skill_name = args["skill_name"].text(),
                                          .skill_file = or_default(args["skill_file"].text(), "SKILL.md"),
                                          .mode = or_default(args["mode"].text(), "append"),
                                          .patch = args["patch"].text(),
                                          .rationale = args["rationale"].text(),
                                          .feedback_id = args["feedback_id"].text(),
                                          .old_string = args["old_string"].text(),
                                          .new_string = args["new_string"].text()};
  if (draft.skill_name.empty()) return runtime::missing_argument("skill_name");
  if (draft.feedback_id.empty()) return runtime::missing_argument("feedback_id");
  if (draft.mode == "append" && draft.patch.empty()) {
    return runtime::tool_error("missing 'patch' (required for append mode)");
  }
  // Both strings must be non-empty, so this mode cannot be used to delete text by giving an empty
  // replacement.
  if (draft.mode == "replace" && (draft.old_string.empty() || draft.new_string.empty())) {
    return runtime::tool_error("missing 'old_string' or 'new_string' (required for replace mode)");
  }
  // The comparison is exact, so "Append" ends here. The two checks above let an unknown mode
  // through, as each applies to its own mode only.
  if (draft.mode != "append" && draft.mode != "replace") {
    return runtime::tool_error(fmt::format("invalid mode '{}'. Use 'append' or 'replace'.", draft.mode));
  }
  try {
    const std::string id = prompt_opt::draft_skill_patch(draft)["id"].str();
    return runtime::tool_ok(fmt::format("Skill patch {} drafted for {}/{}.", id, draft.skill_name, draft.skill_file),
                            {{"candidate_id", id}});
  } catch (const ValueError& error) {
    return runtime::tool_error(error.what());
  }
}

}  // namespace

// The handlers have internal linkage, so this binding is how code elsewhere reaches them: until it
// has run, none of these names leads to its handler.
void register_prompt_lab_tools() {
  runtime::bind_tools("prompt", {{"prompt.lab_draft", lab_draft},
                                 {"prompt.feedback", feedback},
                                 {"prompt.structured_feedback", structured_feedback},
                                 {"prompt.draft", draft},
                                 {"prompt.review", review},
                                 {"prompt.skill_patch", skill_patch}});
}

}  // namespace qorvane::labs::prompt_lab
