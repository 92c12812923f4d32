/*
 * Builds the report's section on the calls recorded on this machine. `add_local_usage` takes a
 * finished summary and appends, in this order, a heading, the totals table, the models table and
 * the notes that explain them; with no calls to show it stops after one line. The cell helpers
 * turn a bucket's figures into markup, so both tables mark estimates and zero costs alike. Nothing
 * is kept between calls: the report passed in is all that changes.
 */
#include "base/lists.hpp"
#include "base/sort.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "commands/account/usage_format.hpp"
#include "commands/account/usage_report.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/table.hpp"

namespace qorvane::commands {
namespace {

namespace show = usage_format;
using gateway::usage::Aggregate;
using gateway::usage::Bucket;
using tui::Justify;
using tui::styled;

constexpr size_t most_models = 8;
constexpr int full_bar = 14;
constexpr int model_width = 18;

std::string token_cell(int64_t count, const Bucket& bucket) {
  // The tilde marks a count that was estimated; `add_local_usage` prints the line that explains
  // it.
  return (bucket.estimated ? "~" : "") + compact_count(count);
}

std::string cost_cell(const Bucket& bucket) {
  const std::string cost = show::cents(static_cast<double>(bucket.cost_cents));
  return bucket.cost_cents == 0 ? styled(cost, "success") : cost;
}

std::string cache_cell(const Bucket& bucket) {
  // No input leaves no share to work out, and no cached input gets the same dash instead of a 0%
  // in the warning style.
  if (bucket.in <= 0 || bucket.cached_in <= 0) return "[muted]—[/]";
  const std::string share = fmt::format("{}%", show::scaled(bucket.cached_in, bucket.in, 100));
  // The limits are compared in whole numbers, not on the rounded share: 132 cached of 200 is
  // exactly 66% and counts as good, while 656 of 1000 also prints 66% but stays plain. Below 33%
  // the share is a warning.
  if (bucket.cached_in * 100 >= bucket.in * 66) return styled(share, "success");
  return bucket.cached_in * 100 < bucket.in * 33 ? styled(share, "warning") : share;
}

tui::Table totals_table(const gateway::usage::Summary& summary) {
  tui::Table table({{.style = "muted", .min_width = 10}}, {.header_style = "muted", .indent = 1});
  for (const char* header : {"calls", "input", "cached", "output", "cost"}) {
    table.add_column({.header = header, .justify = Justify::right, .min_width = 7});
  }
  // Each row needs six cells, one for the label column and five for the headers above. A period
  // without calls gets a fixed muted row, so its zeros are not styled as figures.
  const auto add = [&](const std::string& label, const Bucket& totals) {
    if (totals.calls == 0) {
      table.add_row({label, "0", "0", "—", "0", "—"}, "muted");
      return;
    }
    table.add_row({label, styled(std::to_string(totals.calls), "bold"), token_cell(totals.in, totals),
                   cache_cell(totals), token_cell(totals.out, totals), cost_cell(totals)});
  };
  add("session", summary.session.totals);
  add("today", summary.today.totals);
  add(fmt::format("{}d", summary.days), summary.range.totals);
  return table;
}

tui::Table models_table(const Aggregate& range, const std::map<std::string, std::string>& tiers) {
  // Input and output together rank the models, scale the bars and fill the tokens column. `at`
  // throws for an unknown id, so each name in `model_order` must be a key of `models`.
  const auto total = [&](const std::string& model) { return range.models.at(model).in + range.models.at(model).out; };
  Strings ranked = range.model_order;
  // Sorting has to come before the cut, or busy models late in the order would be lost. Being
  // stable, it leaves equal totals in the order of `model_order`.
  stable_sort_by(ranked, total, std::greater());
  keep_first(ranked, most_models);
  // In a narrow window the bar gives way before any figure wraps: the other columns take 37 cells.
  int longest = model_width;
  for (const std::string& model : ranked) longest = std::max(longest, cell_width(model));
  // With names of up to 18 cells, a console of 80 leaves 25 and the bar takes its full 14; a
  // console of 62 leaves 7, and the bar takes those. It never shrinks below 4.
  const int bar_width = std::clamp(tui::console().width() - 37 - longest, 4, full_bar);
  tui::Table table({{.header = "model", .style = "bold", .min_width = model_width},
                    {.min_width = bar_width},
                    {.header = "calls", .justify = Justify::right},
                    {.header = "tokens", .justify = Justify::right, .min_width = 9},
                    {.header = "cost", .justify = Justify::right, .min_width = 7},
                    {.header = "tier", .justify = Justify::center, .min_width = 4}},
                   {.header_style = "muted", .indent = 1});
  for (const std::string& model : ranked) {
    const Bucket& bucket = range.models.at(model);
    // The busiest model comes first and sets the scale. Any model with tokens gets at least one
    // cell: 10 tokens against 1000 scale to 0 of 14, but are drawn as 1.
    const int64_t filled =
        total(model) > 0 ? std::max<int64_t>(1, show::scaled(total(model), total(ranked[0]), bar_width)) : 0;
    // The keys of `tiers` are ids in lower case, so the model's id is lowered for the lookup only
    // and is shown as recorded.
    const auto tier = tiers.find(to_lower(model));
    table.add_row({tui::escape(model), show::bar(filled, bar_width, bucket.estimated ? "warning" : "accent"),
                   std::to_string(bucket.calls), token_cell(total(model), bucket), cost_cell(bucket),
                   tier == tiers.end() ? "—" : tui::escape(tier->second)});
  }
  return table;
}

std::string truncation_line(const Aggregate& range) {
  const Bucket& totals = range.totals;
  // The worst model is the one with the highest share of truncated calls, not the highest number:
  // 2 of 4 ranks above 10 of 100. The first one wins a tie. The result is dereferenced at once, so
  // the range must hold at least one model.
  const std::string& worst = *std::ranges::max_element(range.model_order, {}, [&](const std::string& model) {
    return static_cast<double>(range.models.at(model).truncated) / static_cast<double>(range.models.at(model).calls);
  });
  // From one truncated call in ten the line turns into a warning.
  return styled(fmt::format("  {} of {} calls hit the output limit ({}%) · worst {} {}/{}", totals.truncated,
                            totals.calls, show::scaled(totals.truncated, totals.calls, 100), worst,
                            range.models.at(worst).truncated, range.models.at(worst).calls),
                totals.truncated * 10 >= totals.calls ? "warning" : "muted");
}

}  // namespace

void add_local_usage(UsageReport& report, const gateway::usage::Summary& summary,
                     const std::map<std::string, std::string>& tiers) {
  const Aggregate& range = summary.range;
  report.add_line(show::heading("accent", "LOCAL", "this machine · all projects"));
  // The session is checked as well as the range, so calls in either are enough to bring up the
  // tables.
  if (range.totals.calls == 0 && summary.session.totals.calls == 0) {
    return report.add_line("[muted]  no calls recorded yet — stats begin with your next AI request[/]");
  }
  report.body.add(totals_table(summary));
  if (!range.models.empty()) {
    report.add_line("");
    report.body.add(models_table(range, tiers));
  }
  if (range.totals.estimated) report.add_line("[muted]  ~ estimated — backend sent no token counts (chars/4)[/]");
  if (range.totals.truncated > 0) report.add_line(truncation_line(range));
}

}  // namespace qorvane::commands
