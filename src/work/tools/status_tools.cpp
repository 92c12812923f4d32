/*
 * Answers the agent's questions about its surroundings: the time, its own earlier steps, usage and
 * cost, policy verdicts, active work and recent tool failures. Each handler gathers from another
 * subsystem, trims the amount to fixed limits and returns a JSON report. Account usage is the one
 * that goes over the network, asking several gateway endpoints in parallel and reporting failures
 * beside the figures. Long lists and texts are cut so that a report does not crowd the agent's
 * context.
 */
#include "base/lists.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "gateway/profiles.hpp"
#include "gateway/usage.hpp"
#include "net/http.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/tool_failures.hpp"
#include "safety/classifiers.hpp"
#include "safety/policy.hpp"
#include "safety/policy_config.hpp"
#include "work/seams.hpp"
#include "work/steps.hpp"
#include "work/tools/families.hpp"

namespace qorvane::work {
namespace {

constexpr size_t thought_chars = 4000;
constexpr size_t question_chars = 1000;
constexpr size_t listed_steps = 20;
constexpr size_t failure_tail_lines = 6;
constexpr Seconds account_timeout = 15s;

/// A count from 1 to `most`, where zero means the usual one. Throws ValueError for what is no number.
int64_t count_arg(const Json& args, std::string_view name, int64_t usual, int64_t most) {
  // Anything falsy, including a missing argument, takes the usual value before the number check,
  // so leaving the argument out is no error.
  if (!args[name].truthy()) return usual;
  if (!args[name].to_int()) throw ValueError(fmt::format("'{}' must be a number", name));
  return runtime::int_arg(args, name, usual, 1, most);
}

ToolResult time_now(const Json&, ToolCtx&) {
  // Both forms come from one clock reading, so they cannot disagree by a second.
  const double now = unix_time();
  return tool_ok(Json::object({{"epoch", now}, {"iso", format_local("%Y-%m-%dT%H:%M:%S%z", now)}}));
}

std::vector<Seams::RecallHit> recall(const std::string& question, const ToolCtx& ctx) {
  std::vector<Seams::RecallHit> hits;
  // With no search installed, or with one that fails, the hits stay empty and the caller answers
  // as it does when nothing matched. Recall is an extra here and must not make the tool fail.
  if (const auto& search = seams().search_steps)
    best_effort("search the session", [&] {
      hits = search(ctx.session_id, ctx.agent_id, question, runtime::tool_result_chars("think", ctx.state.get()));
    });
  return hits;
}

// A thought alone is acknowledged and echoed back. A question, with or without a thought, also
// searches the session's record, and the findings replace "Noted." as the result while the echoed
// fields stay.
ToolResult think(const Json& args, ToolCtx& ctx) {
  const std::string thought = text_arg(args, "thought");
  const std::string question = text_arg(args, "question");
  if (thought.empty() && question.empty()) return tool_error("think needs a `thought`.");
  ToolResult result = tool_ok("Noted.", {{"thought", first_chars(thought, thought_chars)},
                                         {"question", first_chars(question, question_chars)}});
  if (question.empty()) return result;

  // The search gets the whole question; the cut to question_chars applies only to the echoed copy.
  const auto hits = recall(question, ctx);
  std::string text =
      hits.empty()
          ? "Nothing in this session's record answers that question. It cannot be recovered from the record: verify it "
            "with a tool before relying on it, or treat it as unknown. Do not reconstruct it from memory."
          : "From this session's record, verbatim (the full text the harness kept; quote it rather than restating it "
            "from memory):";
  for (const auto& hit : hits) text += fmt::format("\n\n[step {} · {}]\n{}", hit.step, hit.label, hit.excerpt);
  return result.set("result", text).set("count", hits.size());
}

Json bucket_json(const gateway::usage::Bucket& bucket) {
  return Json::object({{"calls", bucket.calls},
                       {"in", bucket.in},
                       {"cachedIn", bucket.cached_in},
                       {"out", bucket.out},
                       {"costCents", bucket.cost_cents},
                       {"estimated", bucket.estimated},
                       {"truncated", bucket.truncated}});
}

Json local_usage(int days) {
  const gateway::usage::Summary summary = gateway::usage::summarize(days);
  Json models = Json::object();
  // The breakdown by model covers the requested range only; session and today are given as totals.
  for (const auto& [model, bucket] : summary.range.models) models.set(model, bucket_json(bucket));
  return Json::object({{"session", bucket_json(summary.session.totals)},
                       {"today", bucket_json(summary.today.totals)},
                       {"range", bucket_json(summary.range.totals)},
                       {"models", models}});
}

// The outcome of one gateway request. Either the error is empty and the body holds the parsed
// reply, or the error says what went wrong and the body keeps its default value.
struct GatewayAnswer {
  Json body;
  std::string error;
};

// Failures of the program's own kind become an answer instead of an exception, so one endpoint
// that is down does not take the other figures with it. This also keeps such errors from leaving
// the parallel workers.
GatewayAnswer ask_gateway(const gateway::BackendProfile& profile, const std::string& path, const ToolCtx& ctx) {
  try {
    net::HttpRequest request = gateway::gateway_request(profile, ctx.session, path);
    request.timeout = account_timeout;
    // Ties the request to the agent's interrupt, so a stopped turn need not sit out the full
    // timeout.
    request.cancel = ctx.interrupt_event;
    const net::HttpResponse response = net::fetch(request);
    // Any status other than 200 is an error, even another success code: a 204 is reported as "HTTP
    // 204".
    if (response.status != 200) return {.error = fmt::format("HTTP {}", response.status)};
    const std::optional<Json> body = Json::try_parse(response.body);
    return body ? GatewayAnswer{.body = *body} : GatewayAnswer{.error = "non-JSON reply"};
  } catch (const Error& error) {
    // Gives the error's kind rather than its message, which keeps the request's details out of the
    // report.
    return {.error = std::string(error.kind())};
  }
}

Json account_figures(int days, const ToolCtx& ctx) {
  const gateway::BackendProfile profile = gateway::get_backend_profile();
  // Checked before any request is built, so a backend without such an account is never asked for
  // one.
  if (!profile.sends_qorvane_credentials())
    return Json::object({{"unavailable", "this backend keeps no account usage"}});
  const Strings paths{fmt::format("/api/usage?range={}d", days), "/api/balance", "/api/subscription"};
  std::array<GatewayAnswer, 3> answers;
  // Each worker writes only the slot of its own index in a fixed array, so no lock is needed.
  // Running them side by side makes the wait about as long as the slowest request instead of the
  // sum of three.
  parallel_for("account-usage", paths.size(), paths.size(),
               [&](size_t i) { answers[i] = ask_gateway(profile, paths[i], ctx); });

  const auto& [usage, balance, subscription] = answers;
  Json account = Json::object({{"usage", usage.body}, {"balance", balance.body}, {"subscription", subscription.body}});
  // The "errors" list comes into being with its first entry, so the key is absent when usage and
  // balance both answered.
  for (const std::string& error : {usage.error, balance.error})
    if (!error.empty()) account.slot("errors").push_back(error);
  return account;
}

ToolResult account_usage(const Json& args, ToolCtx& ctx) {
  const auto days = static_cast<int>(count_arg(args, "days", 30, 90));
  Json report = Json::object({{"days", days}, {"local", local_usage(days)}});
  // With local_only set, no request goes out and the report has no "account" key.
  if (!flag_arg(args, "local_only")) report.set("account", account_figures(days, ctx));
  return tool_ok(std::move(report));
}

Json decision_json(const char* key, const std::string& subject, const safety::PolicyDecision& decision) {
  return Json::object(
      {{key, subject}, {"action", to_string(decision.action)}, {"rule", decision.rule}, {"reason", decision.reason}});
}

// Reports what the policy would decide without running, writing or deleting anything. The three
// subjects are independent, so a call may give several and gets one entry for each.
ToolResult policy_check(const Json& args, ToolCtx& ctx) {
  const std::string command = text_arg(args, "command");
  const std::string write = text_arg(args, "write_path");
  const std::string remove = text_arg(args, "delete_path");
  if (command.empty() && write.empty() && remove.empty())
    return tool_error("give one of 'command', 'write_path' or 'delete_path'");
  try {
    // The probe has its own request id, which tells its evaluations apart from those of real
    // calls.
    const safety::PolicyContext probe{
        .cwd = ctx.directory(), .req_id = "policy.check(probe)", .agent_id = ctx.agent_id};
    Json report = Json::object({{"mode", safety::get_config()->values["mode"].str_or("audit")}});
    if (!command.empty())
      report.set("command", decision_json("input", command, safety::evaluate(command, probe))
                                .set("always_asks", safety::always_asks(command) != safety::AlwaysAsks::none));
    if (!write.empty()) report.set("write", decision_json("path", write, safety::evaluate_file_write(write, probe)));
    if (!remove.empty())
      report.set("delete", decision_json("path", remove, safety::evaluate_file_delete(remove, probe)));
    return tool_ok(std::move(report));
  } catch (const std::exception& error) {
    // Catches every standard exception, not just the program's own errors, which is why this
    // handler is bound without reporting_errors.
    return tool_error(fmt::format("policy check failed: {}", error.what()));
  }
}

ToolResult work_status(const Json&, ToolCtx& ctx) {
  // Work tied to this session is preferred; failing that, the project's active work is used.
  // Finding neither is a normal answer, active: false, and not an error.
  std::optional<WorkItem> work = get_active_work(ctx.project(), ctx.state->text("_session_id"));
  if (!work) work = get_active_work(ctx.project());
  if (!work) return tool_ok(Json::object({{"active", false}}));

  const Steps steps = list_steps(work->id, ctx.project());
  Json::Array rows;
  // Only the rows are capped. With 35 steps the report lists 20, while steps_total and steps_done
  // still count all 35.
  for (const Step& step : first_items(steps, listed_steps))
    rows.push_back(Json::object({{"title", step.subject}, {"status", to_string(step.status)}}));
  return tool_ok(Json::object({{"active", true},
                               {"id", work->id},
                               {"objective", work->objective},
                               {"status", to_string(work->status)},
                               {"revision", work->current_revision},
                               {"approved_revision", work->approved_revision},
                               {"workflow_template", work->workflow_template},
                               {"workflow_phase", work->workflow_phase},
                               {"steps_total", steps.size()},
                               {"steps_done", count_closed(steps)},
                               {"steps", rows}}));
}

Json failure_json(const runtime::ToolFailure& failure) {
  // Trimming first keeps blank lines at the end of the output from using up the few lines that are
  // shown.
  const Strings lines = split_lines(trim(failure.output_tail));
  // The name falls back in two stages: the display name, then the tool's own name, then the word
  // "tool".
  return Json::object({{"tool", or_default(failure.display_name, or_default(failure.tool, "tool"))},
                       {"agent_id", or_default(failure.agent_id, "primary")},
                       {"terminal", or_default(failure.terminal, "temporary")},
                       {"command", failure.command},
                       {"error", or_default(failure.error, "Tool failed")},
                       {"elapsed_seconds", round_to(failure.elapsed_seconds, 1)},
                       {"recovery", or_default(failure.recovery, "none")},
                       {"output_tail", join(last_items(lines, failure_tail_lines), "\n")}});
}

ToolResult tool_failures(const Json& args, ToolCtx&) {
  const auto limit = static_cast<size_t>(count_arg(args, "limit", 5, 20));
  Json::Array rows;
  // The three filters go to the failure log, and the limit applies to what comes back, so it
  // counts matching failures only. Rows keep the log's order.
  for (const runtime::ToolFailure& failure : runtime::get_recent_tool_failures(
           {text_arg(args, "agent_id"), text_arg(args, "terminal"), text_arg(args, "tool")}))
    if (rows.size() < limit) rows.push_back(failure_json(failure));
  return tool_ok(Json::object({{"count", rows.size()}, {"failures", rows}}));
}

}  // namespace

void bind_status_tools() {
  runtime::bind_tools("status", {{"time.now", time_now},
                                 {"think", think},
                                 {"account.usage", reporting_errors(account_usage)},
                                 {"policy.check", policy_check},
                                 {"work.status", reporting_errors(work_status)},
                                 {"diag.tool_failures", reporting_errors(tool_failures)}});
}

}  // namespace qorvane::work
