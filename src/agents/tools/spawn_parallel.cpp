/*
 * Starts up to six child agents from one tool call and then either returns their ids at once or
 * blocks until all have settled and reports on them together. The tasks are checked and turned
 * into specs before anything is spawned, and a batch that starts only in part is stopped again.
 * With `wait` set, the branch passes to hold_barrier, which drives it until it closes, and then to
 * combined_report. There each member becomes an Entry, taken from its settlement if it was aborted
 * and from its agent record otherwise.
 */
#include "agents/children/report.hpp"
#include "agents/tools/common.hpp"
#include "agents/tools/live_block.hpp"
#include "base/data.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"

namespace qorvane::agents {
namespace {

constexpr size_t most_tasks = 6;

/// What the combined report says of one child.
struct Entry {
  std::string text;
  bool succeeded = false;
  // Not set together with `succeeded`, so the two totals in the summary never count the same child
  // twice.
  bool partial = false;
  // Stays an empty object for an aborted child, whose record in the report then holds just its id.
  Json outcome = Json::object();
};

// One listed phrase anywhere in the answer is enough, so a phrase added to that list must not be
// one that finished answers also use.
bool admits_being_incomplete(const std::string& answer) {
  return std::ranges::any_of(data_json("agents/incomplete_phrases.json").items(),
                             [&](const Json& phrase) { return contains(answer, phrase.str()); });
}

// Each part brings its own leading newline and the result is empty without gaps, so callers can
// append it as it is. A gap that names tool `x` but no kind reads "x (blocked)".
std::string gap_lines(const Json& outcome) {
  std::string lines;
  if (!outcome["contract_gaps"].empty()) lines += "\nContract gaps: " + join(outcome["contract_gaps"].strings(), "; ");
  Strings gaps;
  for (const Json& gap : outcome["capability_gaps"].items())
    gaps.push_back(fmt::format("{} ({})", gap["tool"].str_or("?"), gap["kind"].str_or("blocked")));
  return gaps.empty() ? lines : lines + "\nCapability gaps: " + join(gaps, "; ");
}

// An interrupt of the branch takes precedence over the member's own detail. With neither a detail
// nor partial output the text is "stopped; produced no output".
Entry aborted_entry(const Settlement& settlement, bool interrupted) {
  const std::string cause = interrupted ? "interrupted" : or_default(settlement.detail, "stopped");
  if (settlement.partial.empty()) return {.text = cause + "; produced no output"};
  return {.text = fmt::format(
              "Did not finish — {} before completing, but reported this partial conclusion before being cut off:\n{}",
              cause, settlement.partial),
          .partial = true};
}

// Starts from the child's status and then takes success back in two cases: a child that ended
// without an answer, and one whose answer admits to being incomplete. Only the second counts as
// partial. If the agent is gone from the registry, the entry stays unsuccessful.
Entry returned_entry(const Member& member) {
  const auto child = runtime::get_agent(member.agent_id);
  Entry entry{.outcome = child_diagnostic(child)};
  if (child) {
    const auto lock = runtime::lock_registry();
    entry.succeeded = child->status == runtime::AgentStatus::done && child->error.empty();
    // Prefers the result, then the last reply, then the error. For a successful child the error is
    // empty, so an answer of blanks alone ends up empty and is caught by the check below.
    entry.text = or_default(trim(or_default(child->result, child->last_reply)), child->error);
  }
  if (entry.succeeded && entry.text.empty()) {
    entry.succeeded = false;
    entry.text = fmt::format(
        "(agent finished after {} tool call(s) but returned no final answer — its findings were not reported; re-run "
        "this sub-task yourself or reissue it with a narrower goal)",
        member.tool_calls());
  } else if (entry.succeeded && admits_being_incomplete(entry.text)) {
    entry.succeeded = false;
    entry.partial = true;
  }
  // Comes after both corrections, so that a child which has just lost its success also shows its
  // gaps.
  if (!entry.succeeded) entry.text += gap_lines(entry.outcome);
  return entry;
}

// Shortens by characters, not bytes, keeping about 60% of the budget from the start and the rest,
// less 24 for the marker, from the end. With a budget of 400 that is 240 and 136, so a text of
// 1000 characters reports 624 elided. The sizes are unsigned, so the budget must be at least 58,
// or the tail wraps round; combined_report passes 400 or more.
std::string keep_both_ends(std::string_view untrimmed, size_t budget) {
  std::string text = trim(untrimmed);
  const size_t length = char_count(text);
  if (length <= budget) return text;
  const size_t head = budget * 6 / 10;
  const size_t tail = budget - head - 24;
  return fmt::format("{}\n… [{} chars elided] …\n{}", first_chars(text, head), length - head - tail,
                     last_chars(text, tail));
}

ToolResult combined_report(const Branch& branch, const Strings& ids, const ToolCtx& ctx) {
  const int64_t room = runtime::tool_result_chars("spawn_parallel", ctx.state.get()) - 200;
  // Shares the room evenly but gives each child at least 400 characters, even if the total then
  // exceeds the room: 1200 for six children would be 200 each and becomes 400. The arithmetic is
  // signed so that a negative room is also raised to 400. `ids` is not empty here, because
  // spawn_parallel rejects an empty task list and a short batch.
  const auto budget = static_cast<size_t>(std::max<int64_t>(400, room / std::ssize(ids)));
  Strings lines{fmt::format("═══ Parallel Results ({} agents) ═══", ids.size())};
  Json children = Json::array();
  size_t succeeded = 0;
  size_t partial = 0;
  for (const Member& member : branch.members()) {
    const Entry entry = member.settlement.outcome == MemberOutcome::aborted
                            ? aborted_entry(member.settlement, branch.interrupted())
                            : returned_entry(member);
    succeeded += entry.succeeded;
    partial += entry.partial;
    children.push_back(Json::object({{"child_id", member.agent_id}}).merge(entry.outcome));
    lines.push_back(fmt::format("{}\nGoal: {}\nResult: {}", entry_heading(member.agent_id, entry.succeeded),
                                first_chars(member.goal, 80), keep_both_ends(entry.text, budget)));
  }
  lines.push_back(fmt::format(
      "\n═══ Summary: {}/{} succeeded{} ═══", succeeded, ids.size(),
      partial == 0 ? "" : fmt::format(", {} partial (ran out of budget or self-reported incomplete)", partial)));
  if (succeeded < ids.size()) lines.emplace_back(parent_decision_note);
  // Built as a success and then given its real `ok`, so that a batch with failures still carries
  // the whole report and its fields. One child that is partial or failed is enough to make it
  // false.
  return tool_ok(join(lines, "\n"), {{"batch_id", branch.id},
                                     {"waiting", true},
                                     {"child_ids", ids},
                                     {"children", children},
                                     {"retry_policy", "parent_decides"}})
      .set("ok", succeeded == ids.size());
}

void hold_barrier(const BranchPtr& branch, const ToolCtx& ctx) {
  // Lives as long as the wait, so its effect on the owner is undone on every way out.
  const ScopeExit waiting = blocked_on_others(branch->owner_agent_id);
  std::optional<ParallelBlock> block;
  if (ctx.deps->render_terminal) block.emplace(branch, *ctx.deps->console);
  // An interrupt does not leave the loop by itself. It is passed to the branch, and the loop goes
  // on until the branch has closed, so combined_report runs on a closed branch.
  while (!branch->closed.is_set()) {
    if (block) block->update();
    pause_watching(branch->open_members(), ctx.interrupt_event);
    ctx.interrupt_event.is_set() ? branch->interrupt() : branch->supervise();
  }
}

// Pairs ids and specs by index, so it may only be called once every spec is known to have its
// child.
void announce_launch(const Strings& ids, const std::vector<ChildSpec>& specs, tui::Console& console) {
  console.print_format("[muted]  ▾ {} parallel agents launched[/]", ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    console.print_format("    [agent]{}[/]  [muted]{}[/]", ids[i],
                         runtime::disp_truncate(specs[i].task, std::max(30, console.width() - 22)));
  }
}

}  // namespace

// Blocks only if `wait` is set; without it the children run on after the return, and the ids are
// what the caller has to follow them by.
ToolResult spawn_parallel(const Json& args, ToolCtx& ctx) {
  const Json::Array& tasks = args["tasks"].items();
  if (tasks.empty()) return tool_error("spawn_parallel requires at least one task");
  if (tasks.size() > most_tasks) return tool_error(fmt::format("spawn_parallel: maximum {} tasks", most_tasks));
  Spawner spawner = spawner_of(ctx);
  if (spawner.parent_id.empty()) return tool_error(no_current_agent);
  if (const Outcome valid = check_names(args["tasks"]); !valid) return tool_error(valid.message);

  std::vector<ChildSpec> specs;
  for (const Json& task : tasks) {
    const std::string goal = text_arg(task, "goal", text_arg(task, "task"));
    // Still ahead of any spawn, so a bad task at any position leaves nothing running.
    if (goal.empty()) return tool_error("every parallel task requires a goal");
    // The index is one-based and read before the push: the first task sees an empty list and gets
    // 1.
    const std::string preamble =
        fill(data_prompt("prompts/agents/parallel_task.md"),
             {{"index", std::to_string(specs.size() + 1)}, {"total", std::to_string(tasks.size())}});
    specs.push_back(batch_child(task, goal, join_present({preamble, text_arg(task, "hint")}, "\n\n")));
  }

  // Has to come before the spawn, which receives this spawner; the children of the batch then get
  // no event callback from it.
  spawner.events_cb = nullptr;
  const auto [branch, ids] = spawn_subagents_parallel(spawner, specs);
  // All or nothing: if four of five could be started, those four are aborted and the call fails.
  if (ids.size() < specs.size()) {
    for (const std::string& id : ids) runtime::abort_agent(id);
    return tool_error(fmt::format(
        "only {}/{} child agents could be spawned (depth or concurrency limit); the started ones were stopped",
        ids.size(), specs.size()));
  }
  announce_launch(ids, specs, *ctx.deps->console);
  if (!runtime::flag_arg(args, "wait")) {
    return tool_ok(fill(data_prompt("prompts/agents/batch_started.md"),
                        {{"count", std::to_string(ids.size())}, {"branch", branch->id}}),
                   {{"batch_id", branch->id}, {"branch_id", branch->id}, {"child_ids", ids}, {"waiting", false}});
  }
  hold_barrier(branch, ctx);
  return combined_report(*branch, ids, ctx);
}

}  // namespace qorvane::agents
