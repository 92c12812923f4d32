/*
 * Derives training rows for stuck detection from the event log. Tool results are first grouped by
 * run, and runs without a recorded ending are discarded. Each remaining run is labelled by its
 * exit reason, or skipped if that reason fits neither label. Its steps are put in loop order
 * before the sequence and the features are taken, since both depend on that order.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/sort.hpp"
#include "memory/signals/signal_datasets.hpp"

namespace qorvane::memory {
namespace {

namespace dataset = foundation::dataset;

struct ToolStep {
  int64_t number = 0;
  std::string tool;
  bool ok = false;
};

// The reason has no value until an ending is seen, which is what tells a finished run from an open
// one.
struct Run {
  std::vector<ToolStep> steps;
  std::optional<std::string> exit_reason;
};

/// The runs that have ended, by id.
std::map<std::string, Run> ended_runs(const Json::Array& events) {
  std::map<std::string, Run> runs;
  for (const Json& event : events) {
    // Events without an id would otherwise all be merged into one nameless run.
    if (event["run_id"].str().empty()) continue;
    Run& run = runs[event["run_id"].str()];
    if (event["type"] == "tool_result") {
      run.steps.push_back({event["loop"].as_int(), event["name"].str(), event["ok"].truthy()});
    } else if (event["type"] == "turn_ended") {
      // If a run has several endings, the last one read counts.
      run.exit_reason = event["reason"].str();
    }
  }
  // Later code reads the exit reason without checking it, and relies on open runs being gone.
  std::erase_if(runs, [](const auto& entry) { return !entry.second.exit_reason; });
  return runs;
}

// Expects the steps in loop order, because it compares neighbours and takes the loop count from
// the last step. For grep, grep, read, grep with one failure it gives 4 steps, 2 unique tools, a
// fail rate of 0.25 and a longest streak of 2.
Json features(const std::vector<ToolStep>& steps) {
  std::set<std::string_view> tools;
  size_t streak = 0;
  size_t longest_streak = 0;
  for (size_t at = 0; at < steps.size(); ++at) {
    tools.insert(steps[at].tool);
    // Compares tool names alone, so calls of one tool with different arguments still extend the
    // streak.
    streak = at > 0 && steps[at].tool == steps[at - 1].tool ? streak + 1 : 1;
    longest_streak = std::max(longest_streak, streak);
  }
  const auto failed = static_cast<double>(std::ranges::count(steps, false, &ToolStep::ok));
  return Json::object({{"n_steps", steps.size()},
                       {"n_unique_tools", tools.size()},
                       {"fail_rate", steps.empty() ? 0.0 : round_to(failed / static_cast<double>(steps.size()), 3)},
                       {"max_repeat_run", longest_streak},
                       {"loops", steps.empty() ? 0 : steps.back().number}});
}

/// No value for a run whose ending says nothing about its progress.
std::optional<Json> row_of(Run& run) {
  const std::string& reason = *run.exit_reason;
  const bool stuck = is_one_of(
      reason, {"max_loops", "staleness", "repetition", "parse_gave_up", "repair_gave_up", "warning_force_exit"});
  // A stuck run needs at least one step to show how it got stuck, whereas a run that ended
  // normally is kept even without any. A reason in neither list gives no row.
  if (stuck ? run.steps.empty() : !is_one_of(reason, {"completed", "end_turn"})) return std::nullopt;

  // Steps with the same loop number keep the order in which they were logged. The run itself is
  // reordered, which is why it is passed by mutable reference.
  stable_sort_by(run.steps, [](const ToolStep& step) { return step.number; });
  Json::Array sequence;
  for (const ToolStep& step : run.steps) sequence.push_back(Json::object({{"tool", step.tool}, {"ok", step.ok}}));
  return Json::object({{"seq", sequence},
                       {"label", stuck ? "stuck" : "ok"},
                       {"label_id", stuck ? 1 : 0},
                       {"feats", features(run.steps)},
                       {"reason", reason}});
}

Json build_dataset(const dataset::Request& request) {
  const dataset::Logs logs = dataset::read_logs(request.roots, "events.jsonl");
  auto runs = ended_runs(logs.records);
  Json::Array rows;
  // The map yields the runs in order of their ids, so the rows reach the split in that order
  // rather than by time.
  for (auto& [id, run] : runs) {
    if (auto row = row_of(run)) rows.push_back(std::move(*row));
  }
  const auto labelled = [&](const char* label) {
    return std::ranges::count_if(rows, [&](const Json& row) { return row["label"] == label; });
  };

  // Splits all rows together, so the two labels need not have equal shares in both parts.
  const auto [train, val] = dataset::Shuffler().split(rows, request.val_frac);
  // Each ended run gives one row or none, so the skipped ones are the difference: 10 runs with 8
  // rows mean 2 skipped.
  return Json::object({{"files_scanned", logs.files},
                       {"rows_read", logs.lines},
                       {"malformed", logs.malformed},
                       {"runs_with_outcome", runs.size()},
                       {"ok", labelled("ok")},
                       {"stuck", labelled("stuck")},
                       {"skipped", runs.size() - rows.size()},
                       {"train", train.size()},
                       {"val", val.size()},
                       {"train_path", dataset::write_rows(request, "stuck_train.jsonl", train)},
                       {"val_path", dataset::write_rows(request, "stuck_val.jsonl", val)}});
}

Strings summary(const Json& report) {
  return dataset::summarize("stuck-detection", report,
                            {{"events read", "{rows_read}  (bad {malformed})"},
                             {"runs w/ outcome", "{runs_with_outcome}"},
                             {"labeled", "ok {ok} · stuck {stuck} · skipped {skipped}"}});
}

}  // namespace

dataset::Builder stuck_dataset() {
  return {.name = "stuck",
          .description =
              "Build the stuck-detection training set from the durable event log (.qorvane/events.jsonl). No capture "
              "hook needed.",
          .default_out = "./stuck_dataset",
          .build = build_dataset,
          .summary = summary};
}

}  // namespace qorvane::memory
