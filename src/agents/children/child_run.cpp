/*
 * Takes one child agent from the queue to its report. start_child hands the run to the scheduler,
 * which calls back with whether the child was admitted. An admitted child goes through run_loop,
 * where its contract is checked, and then finish; an exception in the loop leads to fail, and a
 * child that never ran to give_up. Both finish and fail try to merge the worktree before they mark
 * the child finished, so its end becomes visible only after that.
 */
#include "agents/children/child_run.hpp"

#include "agents/children/report.hpp"
#include "agents/lifecycle.hpp"
#include "agents/worktree/layout.hpp"
#include "base/lists.hpp"
#include "engine/agent_loop.hpp"
#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/inbox.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "safety/store_guard.hpp"

namespace qorvane::agents {
namespace {

using runtime::AgentInfo;
using runtime::AgentPtr;
using runtime::AgentStatus;
using runtime::guarded;
using runtime::set_guarded;

struct Collected {
  MergeResult merged;
  // Turns false only where the worktree is removed; map_file_outputs uses it to tell whether an
  // unmerged file is still there.
  bool kept = true;
  std::string note;  ///< what happened, empty for a clean merge of nothing
};

/// What the child wrote in its worktree, brought back: the child's work whenever it lands, so that a store it
/// widens there is put back as if the child's own command had changed it.
std::pair<MergeResult, Strings> merge_as_the_childs(const WorktreeInfo& worktree) {
  // Must exist before the merge starts and be finished after it, so that it spans all that the
  // merge writes.
  safety::store_guard::ModelCall guarded;
  MergeResult merged = merge_worktree_back(worktree);
  Strings blocked;
  for (const safety::store_guard::PutBack& put_back : guarded.finish())
    blocked.push_back(safety::store_guard::blocked_text(put_back));
  return {std::move(merged), std::move(blocked)};
}

/// Removes the merged worktree unless something would be lost, and says what happened.
Collected settle_worktree(const WorktreeInfo& worktree, MergeResult merged_back) {
  Collected collected{.merged = std::move(merged_back)};
  const MergeResult& merged = collected.merged;
  const std::string& path = worktree.path.native();
  const auto listed = [](const Strings& paths) { return join(only_first(paths, 10), ", "); };
  const std::string applied = fmt::format("{} file(s) merged back", merged.applied.size());
  // The first case that applies writes the note, even if a later one holds too, and the worktree
  // stays. It is removed only when there is no error, refusal, conflict or nested worktree.
  if (!merged.error.empty()) {
    collected.note = fmt::format("merge failed, changes left at {}: {}", path, merged.error);
  } else if (!merged.blocked.empty()) {
    collected.note = fmt::format("{}; {} refused by write policy and left at {}: {}", applied, merged.blocked.size(),
                                 path, listed(merged.blocked));
  } else if (!merged.conflicts.empty()) {
    collected.note =
        fmt::format("{}; {} conflict(s) left untouched at {} (parent tree changed the same path since spawn): {}",
                    applied, merged.conflicts.size(), path, listed(merged.conflicts));
  } else if (!worktrees_in(worktree.path).empty()) {
    collected.note =
        fmt::format("{}; {} is kept, because it holds the unmerged work of a sub-agent below", applied, path);
  } else {
    remove_worktree(worktree);
    collected.kept = false;
    if (!merged.applied.empty()) collected.note = fmt::format("{} cleanly: {}", applied, listed(merged.applied));
  }
  return collected;
}

/// Merges the worktree back, removes it unless something would be lost, and says what happened.
Collected collect_worktree(const WorktreeInfo& worktree) {
  auto [merged, put_back] = merge_as_the_childs(worktree);
  Collected collected = settle_worktree(worktree, std::move(merged));
  if (!put_back.empty()) collected.note = join_present({collected.note, join(put_back, " ")}, "; ");
  return collected;
}

/// The child named its files in its worktree; the parent reads them where the merge put them. A file left in a
/// worktree that is kept is still there; one that the merge did not bring back is named as such.
void map_file_outputs(AgentInfo& child, const Contract& contract, const WorktreeInfo& worktree,
                      const Collected& collected) {
  // Held throughout, because child.submitted is read and rewritten in place.
  const auto lock = runtime::lock_registry();
  // The child may have changed directory, and its relative names count from there.
  const Path cwd = or_default(child.state->text("cwd"), worktree.path.native());
  for (const ContractOutput& output : contract.outputs) {
    const Json& value = child.submitted[output.name];
    if (output.type != OutputType::file || !value.is_string() || value.str().empty()) continue;
    const Path named = absolute_path(value.str(), cwd);
    // With the worktree at /w and cwd /w/src, "out.txt" means /w/src/out.txt. If it was merged,
    // its merged place replaces the value; if not and the worktree is gone, the value becomes
    // "src/out.txt" with a remark; if the worktree is kept, the absolute path stands.
    if (const auto place = merged_place(worktree, collected.merged, named)) {
      child.submitted.set(output.name, place->native());
    } else if (!collected.kept) {
      child.submitted.set(output.name, fmt::format("{} (not merged back from the child's worktree, which is removed)",
                                                   relative_path(named, worktree.path).native()));
    } else {
      child.submitted.set(output.name, named.native());
    }
  }
}

// Call it once the child's loop is over and before the child is marked finished. Besides giving
// the text for the reply, empty when there is nothing to tell, it merges, may remove the worktree
// and rewrites the file outputs.
std::string merge_worktree_note(const ChildRun& run) {
  if (!run.worktree) return {};
  let_stopped_children_end(*run.child);  // they merge into this worktree and leave it
  const Collected collected = collect_worktree(*run.worktree);
  if (run.spec.contract) map_file_outputs(*run.child, *run.spec.contract, *run.worktree, collected);
  return collected.note.empty() ? "" : "\n\n[worktree] " + collected.note;
}

// Runs before the worktree is merged, so the outputs are checked as the child named them, against
// its own directory. The stage set here is replaced in finish, while `verification` keeps the
// result for whoever judges the child later.
std::optional<Verdict> settle_contract(AgentInfo& child, const std::optional<Contract>& contract) {
  if (!contract) return std::nullopt;
  const auto state = guarded(child.state);
  const Json submitted = Json::object().merge(state->get("_submitted_outputs"));
  set_guarded(child.submitted, submitted);
  set_guarded(child.stage, stage::returned);
  Verdict verdict = verify(*contract, submitted, state->text("cwd"));
  set_guarded(child.verification, verdict.to_json());
  runtime::journal::append("contract_checked", Json::object({{"agent_id", child.id},
                                                             {"ok", verdict.ok()},
                                                             {"checks", verdict.checked},
                                                             {"gaps", only_first(verdict.gaps, 6)},
                                                             {"round", 1},
                                                             {"automatic_retry", false}}));
  set_guarded(child.stage, verdict.ok() ? stage::verified : stage::rejected);
  return verdict;
}

ChildEnd run_loop(const ChildRun& run) {
  AgentInfo& child = *run.child;
  publish_event(run.child, {.event_type = "agent_started", .summary = run.spec.task, .status = "running"});
  set_guarded(child.stage, stage::running);
  // Holds until the function is left, so the contract check falls under the child's id as well.
  const ScopeExit bound = runtime::thread_agent(child.id);
  ChildEnd end{.turn = engine::run_agent_loop({.deps = run.spawner.deps,
                                               .input = run.input,
                                               .session = run.spawner.session,
                                               .state = guarded(child.state),
                                               .chat_history = guarded(child.chat_history),
                                               .events_cb = run.spawner.events_cb,
                                               .depth = guarded(child.depth),
                                               .agent_id = child.id,
                                               .interrupt_event = child.abort_event,
                                               .message_queue = child.message_queue})};
  end.verdict = settle_contract(child, run.spec.contract);
  end.reply = engine::harvest_agent_reply(&end.turn, *guarded(child.chat_history));
  // A loop that failed explains itself first; the contract's gaps, at most four, are named only
  // after a turn that succeeded.
  if (!end.turn.success()) {
    end.error = engine::describe_exit_reason(end.turn);
  } else if (end.verdict && !end.verdict->ok()) {
    end.error = "contract not satisfied: " + join(only_first(end.verdict->gaps, 4), "; ");
  }
  return end;
}

void finish(const ChildRun& run, ChildEnd end) {
  AgentInfo& child = *run.child;
  // Done before the lock below is taken: it first lets the child's own children end, and
  // map_file_outputs takes that lock itself.
  end.reply += merge_worktree_note(run);
  {
    // Sighting::of reads under the same lock, so a supervisor does not see a final status without
    // the reply and stage that belong to it.
    const auto lock = runtime::lock_registry();
    end.status = end.error.empty() ? AgentStatus::done : AgentStatus::error;
    // An abort overrides both other results, and mark_finished then gets no error text.
    if (child.abort_event.is_set()) end.status = AgentStatus::aborted;
    child.last_reply = end.reply;
    child.stage = end.status == AgentStatus::done ? stage::done : stage::failed;
    mark_finished(run.child, end.reply, end.status == AgentStatus::error ? end.error : "");
  }
  publish_event(run.child, {.event_type = "agent_done",
                            .summary = or_default(end.reply, or_default(end.error, run.spec.task)),
                            .status = std::string(to_string(end.status))});
  run.report(child_report(child, run.spec.role, end));
}

void fail(const ChildRun& run, const std::string& kind_and_reason) {
  // What the child wrote is merged even after an exception, and the note joins the error text.
  const std::string error = kind_and_reason + merge_worktree_note(run);
  set_guarded(run.child->stage, stage::failed);
  mark_finished(run.child, {}, error);
  publish_event(run.child, {.event_type = "agent_error", .summary = error, .detail = error, .status = "error"});
  run.report(exception_report(*run.child, run.spec.role, error));
}

void run_child(const ChildRun& run) {
  ChildEnd end;
  try {
    end = run_loop(run);
  } catch (const Interrupted&) {
    // finish tells an abort by this event alone. The interrupted run carries no error text, so
    // without the event it would be marked done.
    run.child->abort_event.set();
    end.turn.exit_reason = engine::ExitReason::interrupted;
  } catch (const std::exception& error) {
    return fail(run, fmt::format("{}({})", error_kind(error), quote_literal(error.what())));
  }
  finish(run, std::move(end));
}

/// Without a `start_error`, it was cancelled in the queue.
void give_up(const ChildRun& run, const std::string& start_error) {
  // The child never ran, so its worktree holds no work of its own to merge.
  if (run.worktree) remove_worktree(*run.worktree);
  const AgentStatus status = start_error.empty() ? AgentStatus::aborted : AgentStatus::error;
  // The error goes in before the status, so that whoever sees the final status finds the reason
  // too.
  set_guarded(run.child->error, start_error);
  set_guarded(run.child->status, status);
  publish_event(run.child, {.event_type = "agent_error",
                            .summary = or_default(start_error, cancelled_while_queued),
                            .status = std::string(to_string(status))});
  run.report(not_started_report(*run.child, run.spec.role, start_error));
}

}  // namespace

void ChildRun::report(const Json& message) const {
  if (spec.report_to_parent) runtime::send_to_agent(spawner.parent_id, message);
}

void start_child(ChildRun run) {
  // The callback can run after this function has returned, so it shares ownership of the run. A
  // child that is not admitted was cancelled in the queue and ends as aborted; a failure to start
  // brings a text with it and ends as an error.
  const auto shared = std::make_shared<const ChildRun>(std::move(run));
  const Outcome started =
      schedule_in_background(shared->child, "qorvane-sched-" + shared->child->id,
                             [shared](bool admitted) { admitted ? run_child(*shared) : give_up(*shared, {}); });
  if (!started) give_up(*shared, "Could not start child thread: " + started.message);
}

}  // namespace qorvane::agents
