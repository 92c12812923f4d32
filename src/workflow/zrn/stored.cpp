/*
 * Shows, cancels and charts runs from the run store, whatever kind they are, and tells whether a
 * process id is in use. Each operation on a run id loads the record first and answers an unknown
 * id with a failed result. Only cancel writes to the store; the views read the record and, for the
 * order of the nodes, the run's source file.
 */
#include <signal.h>

#include <cerrno>

#include "safety/private_files.hpp"
#include "workflow/draw/run_chart.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/runner.hpp"

namespace qorvane::workflow::zrn {
namespace {

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

/// The node order of a run's source file; empty when it cannot be read.
Strings source_order(const Json& run) {
  // The source may have been moved or deleted since the run; an empty order lets the stored record
  // still be shown.
  try {
    return draw::node_order_from_source(safety::private_files::read_text(run["source"].str()));
  } catch (const std::exception&) {
    return {};
  }
}

// The one-line form returns early, so `mini` has an effect only on the detailed form.
std::string format_run(const Json& run, bool one_line, bool mini) {
  const std::string current = or_dash(run["currentNode"].text());
  if (one_line) {
    return fmt::format("{}  {}  {}  {}  current={}", run["runId"].str(), run["kind"].str(), shown_status(run),
                       run["source"].str(), current);
  }
  Strings history;
  for (const Json& id : run["history"].items()) history.push_back(id.text());
  const Json& interrupt = run["pendingInterrupt"];
  Strings lines{"Run: " + run["runId"].str(),
                "Kind: " + run["kind"].str(),
                "Status: " + shown_status(run),
                "Source: " + run["source"].str(),
                "Current: " + current,
                "History: " + or_dash(join(history, " -> ")),
                "Pending interrupt: " + (interrupt.is_null() ? "-" : interrupt.dump()),
                fmt::format("Checkpoints: {}", run["checkpoints"].size())};
  if (mini) {
    // The strip is an extra: the lines above are complete without it, and an empty strip adds no
    // blank line either.
    best_effort("draw the run strip", [&] {
      const std::string strip = draw::mini_from_run(run, source_order(run));
      if (strip.empty()) return;
      lines.emplace_back();
      lines.push_back(strip);
    });
  }
  return join(lines, "\n");
}

}  // namespace

ZrnResult status(const std::string& run_id) {
  if (!run_id.empty()) {
    const auto run = load_run(run_id);
    if (!run) return {.ok = false, .msg = "Run not found: " + run_id};
    return {.ok = true, .msg = format_run(*run, false, true), .run_id = run_id};
  }
  const std::vector<Json> runs = list_run_summaries();
  if (runs.empty()) return {.ok = true, .msg = "No workflow runs."};
  Strings lines;
  // The order is the one the summaries arrive in; with 25 runs the first 20 are listed.
  for (size_t at = 0; at < runs.size() && at < 20; ++at) lines.push_back(format_run(runs[at], true, false));
  return {.ok = true, .msg = join(lines, "\n")};
}

ZrnResult cancel(const std::string& run_id) {
  auto run = load_run(run_id);
  if (!run) return {.ok = false, .msg = "Run not found: " + run_id};
  run->set("status", "cancelled");
  // This changes the stored record and sends no signal to a process.
  checkpoint(*run, "run_cancelled");
  return {.ok = true, .msg = fmt::format("Cancelled {}.", run_id), .run_id = run_id};
}

ZrnResult gantt(const std::string& run_id, int width) {
  const auto run = load_run(run_id);
  if (!run) return {.ok = false, .msg = "Run not found: " + run_id};
  std::string chart;
  try {
    // A row is the label, the bar and its duration: the bar's width leaves room for the duration.
    chart = draw::gantt_from_run(*run, source_order(*run), width - 8);
  } catch (const Error& error) {
    // Must stand before the general handler, so that an Error keeps its own kind in the message.
    return {.ok = false, .msg = fmt::format("gantt failed: {}: {}", error.kind(), error.what())};
  } catch (const std::exception& error) {
    return {.ok = false, .msg = fmt::format("gantt failed: RuntimeError: {}", error.what())};
  }
  return {.ok = true,
          .msg = fmt::format("Run: {}\nKind: {}\nStatus: {}\n{}", run_id, (*run)["kind"].str(), (*run)["status"].str(),
                             chart),
          .run_id = run_id};
}

// Zero and negative ids are refused because kill takes them as process groups, and larger ones
// than pid_t holds because the cast would name another process.
bool pid_alive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only checks that the target exists and may be signalled. EPERM
  // therefore still means a live process, while other errors count as none.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace qorvane::workflow::zrn
