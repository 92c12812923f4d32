/*
 * Turns each model call into one JSON record, adds it to the totals in memory and appends it to
 * the current month's file. `summarize` copies those totals and reads the month files for today
 * and the range, so calls of other processes count there too. Both sides go through the same
 * `add`.
 */
#include "gateway/usage.hpp"

#include <unistd.h>

#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"
#include "gateway/seams.hpp"

namespace qorvane::gateway::usage {
namespace {

Locked<Aggregate> this_run;

Path ledger_dir() { return foundation::account_path(foundation::AccountPath::home) / "usage"; }

// With the year first, names sort by time ("2024-12.jsonl" before "2025-01.jsonl"), which
// `add_ledger` relies on when it compares paths.
Path month_file(double time) { return ledger_dir() / format_local("%Y-%m.jsonl", time); }

int64_t at_least_zero(int64_t count) { return std::max<int64_t>(0, count); }

void add(Aggregate& aggregate, const Json& record) {
  const std::string model = record["model"].str_or("?");
  // Must run before the loop below, whose `models[model]` creates the entry.
  if (!aggregate.models.contains(model)) aggregate.model_order.push_back(model);
  for (Bucket* bucket : {&aggregate.totals, &aggregate.models[model]}) {
    bucket->calls += 1;
    bucket->in += record["in"].as_int();
    bucket->cached_in += record["cachedIn"].as_int();
    bucket->out += record["out"].as_int();
    bucket->cost_cents += record["costCents"].as_int();
    bucket->estimated |= record["estimated"].truthy();
    bucket->truncated += record["truncated"].truthy();
  }
}

void add_ledger(Summary& summary) {
  const double now = unix_time();
  // The range is a span of seconds, not of calendar days: 30 days reach back 2,592,000 s.
  const double start = std::max(0.0, now - summary.days * 86400.0);
  const double midnight = parse_iso_time(format_local("%Y-%m-%d", now)).value_or(now);
  const Path oldest = month_file(start);
  const Path newest = month_file(now);
  for (const Path& file : list_dir(ledger_dir())) {
    if (file < oldest || file > newest || file.extension() != ".jsonl") continue;
    const std::string content = try_read_bytes(file).value_or("");
    for (const std::string_view line : line_views(content)) {
      const Json record = Json::parse_or_null(line);
      // A line without a time, or one that does not parse, gets -1, which is below any start and
      // so is skipped.
      const double time = record["ts"].as_double(-1);
      if (time < start) continue;
      add(summary.range, record);
      if (time >= midnight) add(summary.today, record);
    }
  }
}

}  // namespace

Bucket session_totals() { return this_run.lock()->totals; }

void record(const Call& call) {
  const double now = unix_time();
  // Raised to 0 first, since it is the upper bound of the clamp below, which must not be under the
  // lower one.
  const int64_t prompt_tokens = at_least_zero(call.prompt_tokens);
  const Json line = Json::object({
      {"ts", round_to(now, 3)},
      {"model", first_chars(or_default(call.model, "(default)"), 80)},
      {"in", prompt_tokens},
      {"cachedIn", std::clamp<int64_t>(call.cached_prompt_tokens, 0, prompt_tokens)},
      {"out", at_least_zero(call.completion_tokens)},
      {"costCents", at_least_zero(call.cost_cents)},
      {"official", call.official},
      {"backend", first_chars(call.backend_kind, 24)},
      {"estimated", call.estimated},
      {"truncated", call.truncated},
      {"pid", ::getpid()},
  });
  if (seams().usage_recorded) best_effort("note the usage", [&] { seams().usage_recorded(line); });

  // Held until the append is done, so this process writes its lines one at a time.
  const auto run = this_run.lock();
  add(*run, line);
  best_effort("append to the usage ledger", [&] {
    const Path file = month_file(now);
    foundation::assert_account_write(file);
    foundation::append_json_line(file, line);
  });
}

Summary summarize(int days) {
  Summary summary{.session = this_run.get(), .days = days};
  best_effort("read the usage ledger", [&] { add_ledger(summary); });
  return summary;
}

}  // namespace qorvane::gateway::usage
