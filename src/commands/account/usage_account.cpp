/*
 * Turns the account data read from the backend into one table of the /usage report: spend,
 * allowances, add-on packs and daily activity. add_account_usage picks this product out of the
 * subscription and hands one grid to the helpers, which append rows in display order and skip what
 * the account does not have. Footnotes take a separate path into the report, because they are
 * printed below all sections. The tier map is also read by the local part of the report.
 */
#include "commands/account/usage_format.hpp"
#include "commands/account/usage_report.hpp"
#include "tui/markup.hpp"
#include "tui/table.hpp"

namespace qorvane::commands {
namespace {

namespace show = usage_format;
using tui::markup;
using tui::styled;

constexpr int bar_width = 16;

// One limited resource, in calls or in bytes, so that both share the same thresholds for colour
// and footnotes.
struct Allowance {
  int64_t used = 0;
  int64_t limit = 0;  ///< 0: the account has none

  // Tight from 90 percent on: 90 of 100 is, 89 is not. Testing the limit first avoids a division
  // by zero and keeps a missing allowance from ever warning.
  bool is_tight() const { return limit > 0 && static_cast<double>(used) / static_cast<double>(limit) >= 0.9; }
};

Allowance call_allowance(const Json& state) { return {state["used"].as_int(), state["limit"].as_int()}; }
Allowance storage_allowance(const Json& state) { return {state["used_bytes"].as_int(), state["limit_bytes"].as_int()}; }

/// The allowances of this product, among those of the subscription.
Json own_product(const Json& subscription) {
  // The first entry for this product wins. When there is none an empty value is returned, and the
  // rows that depend on it are left out.
  for (const Json& product : subscription["byProduct"].items()) {
    if (product["productId"].str() == "cli") return product;
  }
  return {};
}

/// "<verb> in 2h", or nothing when no such time is ahead.
std::string renewal(std::string_view verb, const Json& state) {
  // An empty countdown must give an empty string, so that no lone verb is left in the note.
  const std::string wait = show::countdown(state["resetsAt"]);
  return wait.empty() ? "" : fmt::format("{} {}", verb, wait);
}

std::string balance_cell(const Json& balance) {
  const Json& subscription = balance["subscription"];
  const std::string plan = to_upper(subscription["name"].str_or(subscription["plan"].str()));
  // An explicit coversAll decides; without it the plan "gen" counts as covering everything. Only
  // the colour of the label depends on this.
  const bool covers_all = subscription["coversAll"].as_bool(subscription["plan"].str() == "gen");
  return styled(balance["balanceFormatted"].text(), "bold") +
         (plan.empty() ? "" : "  " + styled(" " + plan + " ", covers_all ? "black on #bb9af7" : "black on #7aa2f7"));
}

void add_spend(tui::Table& grid, const AccountUsage& account) {
  const Json& overview = account.usage["overview"];
  const double spent = overview["total_spent_cents"].as_double();
  // The balance may be missing because its request failed, and then has no row. Spent and calls
  // come from the usage reply and always appear, even at zero.
  if (account.balance["balanceFormatted"].truthy()) grid.add_row({"balance", balance_cell(account.balance)});
  grid.add_row({"spent", styled(show::cents(spent), spent == 0 ? "muted" : "bold")});
  grid.add_row({"calls", markup("[bold]{}[/] [muted]balance[/]  [rule]·[/]  [bold]{}[/] [muted]subscription[/]",
                                overview["balance_calls"].as_int(), overview["sub_calls"].as_int())});
}

void add_allowance(tui::Table& grid, const std::string& label, const Allowance& allowance, const std::string& figures,
                   const std::string& note) {
  // No limit means no such allowance, so there is no row at all, not an empty bar.
  if (allowance.limit == 0) return;
  // A full allowance is also tight, so it is tested first. Of 100, a use of 100 gives error, 90 to
  // 99 warning and less than that agent.
  const char* style = allowance.used >= allowance.limit ? "error" : allowance.is_tight() ? "warning" : "agent";
  grid.add_row({label, show::bar(show::scaled(allowance.used, allowance.limit, bar_width), bar_width, style) +
                           markup("  [bold]{}[/]", figures) + (note.empty() ? "" : markup("  [muted]{}[/]", note))});
}

void add_calls(tui::Table& grid, const std::string& label, const Json& state, const std::string& note) {
  const Allowance calls = call_allowance(state);
  add_allowance(grid, label, calls,
                fmt::format("{} / {} calls", with_thousands(calls.used), with_thousands(calls.limit)), note);
}

void add_allowances(tui::Table& grid, const Json& product, const Json& storage) {
  // The number format is passed in, so the same note serves calls and bytes. Nothing bought gives
  // an empty note, since the limit in the figures already says enough.
  const auto with_bought = [](auto format, const Json& included, const Json& bought) {
    return bought.truthy() ? fmt::format("incl {} + {} bought", format(included.as_int()), format(bought.as_int()))
                           : "";
  };
  const Json& monthly = product["monthly"];
  add_calls(
      grid, "quota", monthly,
      join_present({with_bought(with_thousands, monthly["included"], monthly["purchased"]), renewal("resets", monthly)},
                   "  "));
  add_calls(grid, "5h window", product["fiveHour"], renewal("recovers", product["fiveHour"]));
  const Allowance space = storage_allowance(storage);
  add_allowance(grid, "storage", space, show::bytes(space.used) + " / " + show::bytes(space.limit),
                with_bought(show::bytes, storage["base_bytes"], storage["extra_bytes"]));
}

void add_packs(tui::Table& grid, const Json& calls, const Json& storage) {
  // The exchange hands the label to the first pack that is really added and an empty one to the
  // next, so storage carries it when there is no call pack.
  std::string label = "add-ons";
  const auto add = [&](const std::string& what, const Json& pack, const std::string& size) {
    if (!pack.is_object()) return;
    grid.add_row({std::exchange(label, ""), markup("[bold]{:<19}[/][muted]+{} for {} a month[/]", "/usage buy " + what,
                                                   size, show::cents(pack["monthly_cents"].as_double()))});
  };
  add("calls", calls, with_thousands(calls["quantity"].as_int()) + " calls");
  add("storage", storage, show::bytes(storage["quantity"].as_int()));
}

// Uses the same is_tight test as the bars, so a footnote appears exactly when a bar turns to
// warning or error.
Strings footnotes_of(const AccountUsage& account, const Json& product) {
  Strings notes;
  if (call_allowance(product["monthly"]).is_tight()) notes.emplace_back("CLI calls nearly used up - /usage buy calls");
  if (call_allowance(product["fiveHour"]).is_tight()) {
    notes.push_back(
        join_present({"5h rolling window nearly used up", renewal("recovers", product["fiveHour"])}, " - "));
  }
  if (storage_allowance(account.balance["storage"]).is_tight()) {
    notes.emplace_back("storage nearly full — /usage buy storage (one store, shared with Ombrel)");
  }
  if (account.usage["overview"]["sub_calls"].truthy()) {
    notes.emplace_back("subscription calls carry no token counts on the backend — LOCAL tokens are authoritative");
  }
  const std::string default_tier = to_upper(trim(account.balance["pricing"]["defaultTier"].text()));
  // The default is worth naming only beside models that do have a listed tier.
  if (!default_tier.empty() && !account.tiers().empty()) notes.push_back("pricing · unlisted models " + default_tier);
  return notes;
}

}  // namespace

// Keys are trimmed and lowercased and tiers uppercased, so "Model-A " is stored as "model-a" and a
// lookup has to use that form. Entries without a tier are skipped, and a model listed twice keeps
// the later tier.
std::map<std::string, std::string> AccountUsage::tiers() const {
  std::map<std::string, std::string> by_model;
  for (const Json& entry : balance["pricing"]["tiers"].items()) {
    const std::string tier = to_upper(trim(entry["tier"].text()));
    if (tier.empty()) continue;
    for (const std::string& model : entry["models"].strings()) by_model[to_lower(trim(model))] = tier;
  }
  return by_model;
}

void add_account_usage(UsageReport& report, const AccountUsage& account, int days) {
  const Json product = own_product(account.subscription);
  const Json& storage = account.balance["storage"];
  tui::Table grid({{.style = "muted", .min_width = 10}, {}}, {.show_header = false, .indent = 1});
  add_spend(grid, account);
  add_allowances(grid, product, storage);
  add_packs(grid, product["monthly"]["top_up"], storage["top_up"]);
  const auto daily = show::daily_values(account.usage["daily"], days);
  // ranges::max requires a non-empty range, so daily_values must return at least one value. A peak
  // of 0 means no activity, and the row is left out.
  if (const int64_t peak = std::ranges::max(daily); peak > 0) {
    grid.add_row({"activity", show::sparkline(daily) + markup("  [muted]peak {}/day[/]", peak)});
  }
  // The grid is moved into the report, so every row has to be added before this.
  report.body.add(std::move(grid));
  std::ranges::move(footnotes_of(account, product), std::back_inserter(report.footnotes));
}

}  // namespace qorvane::commands
