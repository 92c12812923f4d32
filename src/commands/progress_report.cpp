/*
 * Answers /progress during a running task by having a model write a short report from a snapshot,
 * while the task itself goes on. The turn calls publish() to keep the snapshot current; request()
 * copies it and starts a background worker, which adds the task list, asks the backend without
 * tools and prints the outcome through show(). The mutex guards the snapshot, the closing and the
 * printing. The command finds the reporter through a shared slot, filled by
 * offer_progress_reports() and emptied when the guard it returns ends.
 */
#include "commands/progress_report.hpp"

#include "base/data.hpp"
#include "base/lists.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/current_agent.hpp"
#include "safety/display_redaction.hpp"
#include "tui/markdown.hpp"
#include "tui/widgets.hpp"
#include "ui/mirror.hpp"
#include "work/steps.hpp"

namespace qorvane::commands {
namespace {

// Limits the whole report, from reading the tasks to the reply, whereas the backend request has
// its own limit of 10 s.
constexpr Seconds report_timeout = 30s;

// Null when no task is offering reports.
Locked<std::shared_ptr<ProgressReporter>> offered;

std::string cut(const Json& value, size_t limit) { return first_chars(value.text(), limit); }

/// Call ids start anew with each turn and outputs are trimmed later, so neither tells a row by itself.
std::string row_key(const Json& row) {
  // The elapsed time helps to tell two runs of one command apart, and the JSON form keeps
  // neighbouring fields from running together.
  return Json::array({row["call_id"], row["tool"], row["command"], row["elapsed_seconds"]}).compact();
}

/// The newest rows of the state's two histories.
std::vector<const Json*> newest_rows(const Json& state, size_t count) {
  // The pointers lead into the state, so they may be used only while it is held, as inside the
  // read() callbacks. Pending rows come last and are therefore kept first: of 6 older and 4
  // pending rows, a count of 8 keeps 4 and 4.
  std::vector<const Json*> rows;
  for (const char* key : {"terminalHistory", "_pending_history"}) {
    for (const Json& row : state[key].items()) rows.push_back(&row);
  }
  keep_last(rows, count);
  return rows;
}

Json active_tool(const Json& tool) {
  if (!tool.truthy()) return nullptr;
  // The start time is what publish() compares to notice that another call has begun.
  return Json::object(
      {{"name", cut(tool["name"], 100)}, {"action", cut(tool["arg"], 400)}, {"started", tool["started"]}});
}

void add_tasks(Json& snapshot) {
  constexpr size_t most_tasks = 40;
  if (!snapshot["work_id"].truthy() || !snapshot["session_id"].truthy()) return;
  Json counts = Json::object();
  Json tasks = Json::array();
  for (const work::Step& step : work::list_steps(snapshot["work_id"].str(), snapshot["cwd"].str())) {
    const std::string_view status = to_string(step.status);
    counts.set(status, counts[status].as_int() + 1);
    // Continues rather than breaks, so the counts still cover the steps beyond the limit: 55 steps
    // give counts that add up to 55 and 40 detailed tasks.
    if (tasks.size() == most_tasks) continue;
    tasks.push_back(Json::object({{"subject", first_chars(step.subject, 300)},
                                  {"status", status},
                                  {"notes", first_chars(join(step.notes, "\n"), 500)}}));
  }
  snapshot.set("task_status_counts", counts).set("tasks", tasks);
}

/// Why the reply holds no report; empty when it does.
std::string failure_of(const gateway::ChatResult& result) {
  const std::string text = trim(result.reply);
  // A failed call carries its message in the reply, so this test must precede the one for text.
  // Redaction comes before shortening, because a secret cut in half might no longer be recognised.
  // The final full stop goes, as the caller adds one.
  if (result.error)
    return trim_right(
        or_default(first_chars(safety::redact_sensitive_text(text), 350), "The backend rejected the request"), ".");
  // Text that was cut short still counts as a report; write_report() marks it as partial.
  if (!text.empty()) return "";
  if (!result.truncated()) return "the backend returned no report text";
  const bool at_limit =
      result.finish_reason == "length" || is_one_of(to_string(result.truncation_kind), {"reasoning", "output"});
  return at_limit ? "The model reached its output limit before returning report text"
                  : "The response stream ended before returning report text";
}

void notice(const tui::Renderable& content) { tui::console().print(content, {.urgent = true}); }

}  // namespace

// The snapshot is filled at once, so a request before the first publish() has its times and
// directory. It reads options_, not the moved-from parameter, so the class must declare options_
// before snapshot_.
ProgressReporter::ProgressReporter(ProgressOptions options)
    : options_(std::move(options)),
      snapshot_(Json::object({{"objective", first_chars(options_.objective, 4000)},
                              {"cwd", current_dir().native()},
                              {"agent_id", options_.agent_id},
                              {"phase", "preparing"},
                              {"captured_at", unix_time()},
                              {"phase_started", unix_time()}})) {
  if (!options_.earlier) return;
  options_.earlier->read([this](const Json& state) {
    // Remembers all rows and the reply that were there before this turn, so that publish() can
    // leave them out of the report.
    for (const Json* row : newest_rows(state, SIZE_MAX)) earlier_rows_.insert(row_key(*row));
    earlier_reply_ = state["lastReply"].text();
  });
}

void ProgressReporter::publish(const runtime::AgentState& state, engine::TurnPhase phase, Json children) {
  // Indexed by the numeric value of TurnPhase, so the names must stay in the order of that enum.
  constexpr const char* phase_names[] = {"preparing", "thinking", "writing", "tool", "working"};
  // Built before mutex_ is taken, so that lock is not held while the agent's state is read.
  Json now = state.read([this](const Json& record) {
    Json results = Json::array();
    // The eight newest rows are picked first and filtered afterwards, so fewer than eight may
    // remain.
    for (const Json* row : newest_rows(record, 8)) {
      if (!row->is_object() || earlier_rows_.contains(row_key(*row))) continue;
      results.push_back(Json::object({{"tool", cut((*row)["tool"], 100)},
                                      {"action", cut((*row)["command"], 400)},
                                      {"result", cut((*row)["output"], 1200)},
                                      {"returncode", (*row)["returncode"]}}));
    }
    return Json::object(
        {{"objective", cut(options_.objective.empty() ? record["objective"] : options_.objective, 4000)},
         {"session_id", cut(record["_session_id"], 100)},
         {"run_id", cut(record["_run_id"], 100)},
         {"work_id", cut(record["_work_id"], 100)},
         {"active_tool", active_tool(record["_active_tool"])},
         {"recent_results", results},
         {"last_public_reply", record["lastReply"].text() == earlier_reply_ ? "" : cut(record["lastReply"], 2000)}});
  });
  now.set("phase", phase_names[static_cast<size_t>(phase)])
      .set("children", std::move(children))
      .set("captured_at", unix_time());

  const std::lock_guard lock(mutex_);
  // The clock restarts when the phase or the tool call changes. Two updates in a row with the same
  // phase and tool keep the first start time, from which request() counts the elapsed seconds.
  if (now["phase"] != snapshot_["phase"] || now["active_tool"]["started"] != snapshot_["active_tool"]["started"]) {
    now.set("phase_started", unix_time());
  }
  // Merged, not assigned, because the new data lacks the directory, the agent id and, when nothing
  // changed, the phase's start time.
  snapshot_.merge(now);
}

void ProgressReporter::request() {
  // show() locks mutex_ again while it is held here, so it has to be a recursive mutex.
  const std::lock_guard lock(mutex_);
  if (closed_.is_set()) return;
  // One report runs at a time; a second request gets a notice and starts no worker.
  if (worker_ended_ && !worker_ended_->is_set()) return show("Progress report already in progress.", snapshot_);
  // The worker gets this copy, so later updates do not alter the evidence while the report is
  // being written.
  Json snapshot = snapshot_;
  snapshot.set("requested_at", unix_time());
  // A phase begun at 100.0 and asked about at 112.34 gives 12.3 seconds.
  snapshot.set("phase_elapsed_seconds", round_to(unix_time() - snapshot["phase_started"].as_double(), 1));
  show("Preparing progress report; the main task keeps running…", snapshot);
  // The shared pointer in the lambda keeps the reporter alive until the worker ends, even if the
  // task drops its own.
  worker_ended_ =
      run_in_background("progress-report", [self = shared_from_this(), snapshot] { self->write_report(snapshot); });
}

void ProgressReporter::close() {
  // show() tests closed_ under the same mutex, so closing waits for a message being printed and
  // none follows it.
  const std::lock_guard lock(mutex_);
  closed_.set();
}

gateway::ChatResult ProgressReporter::ask(const Json& snapshot, const Event& cancel) const {
  // Redacted as a whole before it is sent to the backend, since commands and their outputs may
  // contain secrets.
  const std::string evidence = safety::redact_sensitive_text(snapshot.dump());
  try {
    return options_.backend({.session = options_.session,
                             .system_prompt = data_text("prompts/progress_report.md"),
                             .current_path = snapshot["cwd"].str(),
                             .interrupt_event = cancel,
                             .messages = {gateway::share(Json::object({{"role", "user"}, {"content", evidence}}))},
                             .tools_enabled = false,
                             .model_override = options_.model.model,
                             .provider_override = options_.model.provider,
                             .effort_override = "none",
                             .task_kind = "progress_report",
                             .trajectory_id = snapshot["run_id"].str(),
                             .max_tokens_override = foundation::config_int("progress_max_tokens"),
                             .request_timeout_override = 10s});
  } catch (const std::exception& error) {
    // An exception becomes a failed result, so write_report() has one path for errors. The text
    // names the kind of error and not its message.
    return gateway::ChatResult::failure(fmt::format("backend call raised {}", error_kind(error)));
  }
}

void ProgressReporter::write_report(Json snapshot) {
  // A child of closed_, so that closing the reporter also cancels the call, while a timeout here
  // leaves closed_ untouched.
  const Event cancel = closed_.child();
  // On leaving, this wakes the timer thread, which would otherwise wait out the full 30 s.
  const ScopeExit stop_timer([cancel] { cancel.set(); });
  run_in_background("progress-timer", [cancel] {
    cancel.wait_for(report_timeout);
    cancel.set();
  });
  // Failing to read the tasks does not stop the report; the flag tells the model that they are
  // missing.
  if (!best_effort("add the tasks to the progress report", [&] { add_tasks(snapshot); }))
    snapshot.set("tasks_unavailable", true);

  const gateway::ChatResult result = ask(snapshot, cancel);
  // Tested before the result, because an interrupted call would otherwise be reported as a
  // failure. After close() the message is dropped by show().
  if (cancel.is_set()) return show("Progress report timed out; the task is still running.", snapshot);
  if (const std::string failure = failure_of(result); !failure.empty()) {
    return show(fmt::format("Progress report failed: {}. The main task keeps running.", failure), snapshot);
  }
  show(trim(result.reply) + (result.truncated() ? "\n\n*Partial report: the model response was truncated.*" : ""),
       snapshot, true);
}

void ProgressReporter::show(const std::string& text, const Json& snapshot, bool is_report) {
  const std::lock_guard lock(mutex_);
  if (closed_.is_set()) return;
  // Redacted here too, because the model's reply is new text that may repeat something from the
  // evidence.
  const std::string safe = safety::redact_sensitive_text(text);
  // Uses the time of the snapshot, not of printing, as the report describes the task at that
  // moment.
  const std::string title = fmt::format("Progress · {} · as of {}", options_.agent_id,
                                        format_utc("%H:%M:%S UTC", snapshot["captured_at"].as_double()));
  // When the agents mirror is active the text goes there as plain text and nothing is printed to
  // the console.
  if (ui::mirror().is_agents()) return ui::mirror().write(options_.agent_id, fmt::format("\n{}\n{}\n", title, safe));
  // Marks this thread as working for the agent while it prints; the guard ends with the function.
  const ScopeExit owner = runtime::thread_agent(options_.agent_id);
  is_report ? notice(tui::InlineSection(tui::Markdown(safe), tui::escape(title))) : notice(tui::Text(safe, "muted"));
}

ScopeExit offer_progress_reports(std::shared_ptr<ProgressReporter> reporter) {
  offered.set(reporter);
  // The caller must keep the returned guard for as long as the task runs, as its end closes the
  // reporter. Closing comes before clearing the slot, so a command that has already fetched the
  // reporter finds it closed and does nothing.
  return ScopeExit([reporter = std::move(reporter)] {
    reporter->close();
    offered.set(nullptr);
  });
}

void request_progress_report(const std::string& arguments) {
  if (!arguments.empty()) return notice(tui::Text("Usage: /progress", "muted"));
  // The local shared pointer keeps the reporter alive during the request, even if the task ends
  // meanwhile.
  if (const auto reporter = offered.get()) return reporter->request();
  notice(tui::Text("No foreground task is running. /progress is available during a task.", "muted"));
}

void register_progress_command() {
  register_command("/progress", {[](Invocation& call) { request_progress_report(call.raw_args); }});
}

}  // namespace qorvane::commands
