/*
 * Connects the planning tools to plan_mode, which holds the plan and its revisions. Nothing is
 * kept here: each handler makes one plan_mode query or change and turns an empty or false answer
 * into a tool error. Reading, updating and listing leave the review state to plan_mode, while
 * submitting hands the current revision over for the user's approval.
 */
#include "work/plan_mode.hpp"
#include "work/tools/families.hpp"

namespace qorvane::work {
namespace {

ToolResult plan_read(const Json& args, ToolCtx&) {
  // A plan that cannot be read and a plan with no text both end as the same error, because
  // value_or folds them into one empty string.
  const std::string text = plan_mode::read_plan(text_arg(args, "name")).value_or("");
  if (text.empty()) return tool_error("No plan available");
  return tool_ok(text, {{"plan_mode", plan_mode::is_plan_mode()}});
}

ToolResult plan_update(const Json& args, ToolCtx&) {
  const std::string& content = args["content"].str();
  if (content.empty()) return missing_argument("content");
  return plan_mode::update_plan(content) ? tool_ok("Plan updated", {{"error", ""}})
                                         : tool_error("No active plan to update", {{"result", ""}});
}

ToolResult plan_list(const Json&, ToolCtx&) {
  Json::Array rows;
  for (const plan_mode::SavedPlan& plan : plan_mode::list_plans()) {
    rows.push_back(Json::object({{"name", plan.name},
                                 {"title", plan.title},
                                 {"file", plan.file.native()},
                                 {"mtime", plan.mtime},
                                 {"size", plan.size}}));
    // Status and revision go together: a plan without a status gets neither key, so readers of a
    // row must treat both as optional.
    if (!plan.status.empty()) rows.back().set("status", plan.status).set("revision", plan.revision);
  }
  return counted(std::move(rows));
}

ToolResult plan_submit(const Json&, ToolCtx&) {
  // The submission takes no text from the arguments; it acts on the current plan, so the last
  // update has to come first.
  const std::optional<plan_mode::Review> review = plan_mode::submit_current_plan();
  if (!review) return tool_error("Plan could not be submitted. Ensure it is substantial and has an active revision.");
  return tool_ok(
      fmt::format(
          "Plan revision {} submitted for user review. Stop planning; the CLI will display the approval dialog.",
          review->revision.revision),
      {{runtime::result_flag::plan_submitted, true},
       {"work_id", review->work.id},
       {"revision", review->revision.revision},
       {"content_sha", review->revision.content_sha}});
}

}  // namespace

void bind_plan_tools() {
  runtime::bind_tools(
      "plan",
      {{"plan.read", plan_read}, {"plan.update", plan_update}, {"plan.list", plan_list}, {"plan.submit", plan_submit}});
}

}  // namespace qorvane::work
