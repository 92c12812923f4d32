/*
 * Keeps debug entries newest first in one locked struct together with the step counter, and trims
 * the list to a configured length on each insertion. Entries are shared as pointers to const, so a
 * list that a reader has copied stays valid after trimming or clearing. Failures caught by guards
 * arrive through a sink and share the list with the steps.
 */
#include "runtime/debug_log.hpp"

#include <unistd.h>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "base/lists.hpp"
#include "base/locked.hpp"
#include "foundation/runtime_config.hpp"
#include "tui/console.hpp"

namespace qorvane::runtime {
namespace {

struct DebugLog {
  std::vector<DebugEntryPtr> entries;
  int64_t last_step = 0;
};
Locked<DebugLog> debug_log;

}  // namespace

void add_debug_log(DebugEntry entry) {
  const auto limit = static_cast<size_t>(foundation::config_int("max_debug_entries"));
  const auto log = debug_log.lock();
  log->entries.insert(log->entries.begin(), std::make_shared<const DebugEntry>(std::move(entry)));
  keep_first(log->entries, limit);
}

std::vector<DebugEntryPtr> get_debug_logs() { return debug_log.lock()->entries; }

// Replaces the whole struct, counter included, so the next step is number 1.
void clear_debug_logs() { debug_log.set({}); }

int64_t next_debug_loop() { return ++debug_log.lock()->last_step; }

void record_failures_in_debug_log() {
  set_failure_sink([](std::string_view what, const std::string& message) {
    std::string reply = fmt::format("{} failed: {}", what, message);
    // A failure met over and over (a guard in a loop) is kept once, so that it does not push the steps out.
    const auto log = debug_log.lock();
    // Compares with the newest entry alone: failures A, A, B, A are kept as A, B, A. The lock is
    // held from here to the insertion, so two threads cannot both add the same failure in a row.
    if (!log->entries.empty() && log->entries.front()->error && log->entries.front()->reply == reply) return;
    const auto limit = static_cast<size_t>(foundation::config_int("max_debug_entries"));
    log->entries.insert(log->entries.begin(), std::make_shared<const DebugEntry>(DebugEntry{
                                                  .timestamp = iso_local(), .reply = std::move(reply), .error = true}));
    keep_first(log->entries, limit);
  });
}

void persist_warn(std::string_view context, const std::exception& error) {
  const std::string line = fmt::format("(persistence warning: {}: {})", context, describe(error));
  // Standard error is the fallback when the console throws.
  if (!best_effort("show a persistence warning", [&] { tui::console().print_text(line, "dim yellow"); }))
    write_all(STDERR_FILENO, line + "\n");
}

}  // namespace qorvane::runtime
