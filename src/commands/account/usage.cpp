// /usage: how much the models were used, what it cost and what is left.

#include "commands/account/usage_format.hpp"
#include "commands/account/usage_report.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/origins.hpp"
#include "gateway/profiles.hpp"

namespace qorvane::commands {
namespace {

using gateway::BackendProfile;
using tui::console;
using usage_format::heading;

// Applies to each request separately. fetch_account_usage makes up to three in turn, so the whole
// wait can be about three times as long.
constexpr Seconds request_timeout = 10s;

struct UsageQuery {
  int days = 30;
  bool local_only = false;
};

// Takes at most one range and one "local", in either order. "90d local" gives 90 days, local only;
// "7d 30d" throws because the second range is no longer allowed, and a second "local" throws
// because the exchange then returns true.
UsageQuery parse_query(const Strings& words) {
  std::optional<int> days;
  bool local_only = false;
  for (const std::string& word : words) {
    if (!days && is_one_of(word, {"7d", "30d", "90d"})) {
      // stoi stops at the first character that is not a digit, so "30d" gives 30.
      days = std::stoi(word);
    } else if (word != "local" || std::exchange(local_only, true)) {
      throw SlashCommandUsageError("Usage: /usage [7d|30d|90d|local|buy <calls|storage>]");
    }
  }
  return {days.value_or(UsageQuery().days), local_only};
}

AccountUsage fetch_account_usage(const BackendProfile& profile, const Json& sign_in, int days, const Event& cancel) {
  int status = 0;
  // Leaves the status of the latest request in the shared variable and returns null for anything
  // but 200.
  const auto get = [&](const std::string& path) {
    net::HttpRequest request = gateway::gateway_request(profile, sign_in, path);
    request.timeout = request_timeout;
    request.cancel = cancel;
    const net::HttpResponse response = net::fetch(request);
    status = response.status;
    return status == 200 ? Json::parse_or_null(response.body) : Json();
  };
  try {
    AccountUsage account{.usage = get(fmt::format("/api/usage?range={}d&product=cli", days))};
    // Taken before the balance request overwrites the status. It is filled on success too, but is
    // read only when usage is not an object, so "HTTP 200" there means a reply without usable
    // content.
    account.failure = fmt::format("HTTP {}", status);
    account.balance = get("/api/balance");
    // The subscription is optional. An Error from the two requests before it discards what was
    // read and leaves only its kind as the failure.
    best_effort("read the subscription", [&] { account.subscription = get("/api/subscription"); });
    return account;
  } catch (const Error& error) {
    return {.failure = std::string(error.kind())};
  }
}

/// `account` is missing when nobody is signed in, or the backend is not the official one.
void add_backend_section(UsageReport& report, const BackendProfile& profile, const std::optional<AccountUsage>& account,
                         int days) {
  report.add_line("");
  // The backend is checked before the account, because a foreign one also arrives without an
  // account and would otherwise be reported as not logged in.
  if (!profile.sends_qorvane_credentials()) {
    report.add_line(heading("warning", "BACKEND", profile.base_url));
    report.add_line(tui::markup("[muted]  {} — not billed by Qorvane; local stats above are authoritative[/]",
                                profile.billing_label()));
  } else if (!account) {
    report.add_line(heading("warning", "QORVANE", "not logged in"));
    report.add_line("  run [bold]/login[/] to see backend usage, balance and plan");
  } else if (!account->usage.is_object()) {
    report.add_line(heading("warning", "QORVANE", "unreachable"));
    report.add_line(tui::markup("[warning]  backend usage unavailable ({})[/]", account->failure));
  } else {
    report.add_line(heading("agent", "QORVANE", fmt::format("{} · all products · {}d", profile.origin(), days)));
    add_account_usage(report, *account, days);
  }
}

void show_report(const UsageQuery& query, const Json& sign_in) {
  const BackendProfile profile = gateway::get_backend_profile();
  std::optional<AccountUsage> account;
  // When a condition fails nothing is fetched and the account stays empty, which
  // add_backend_section tells apart from a fetch that failed.
  if (!query.local_only && profile.sends_qorvane_credentials() && sign_in["userId"].truthy()) {
    const auto status = ui::safe_status("[dim]Fetching usage… · Esc/Ctrl+C cancel[/]");
    // The lambda holds copies and takes no references to this frame; the cancel event is handed on
    // to each request.
    account = ui::run_cancellable_blocking([profile, sign_in, query](const Event& cancel) {
      return fetch_account_usage(profile, sign_in, query.days, cancel);
    });
  }
  UsageReport report;
  // Local usage is always shown. Without an account the tiers are an empty map.
  add_local_usage(report, gateway::usage::summarize(query.days), account.value_or(AccountUsage{}).tiers());
  if (!query.local_only) add_backend_section(report, profile, account, query.days);
  if (!foundation::config_flag("show_billing")) {
    report.footnotes.emplace_back("/config show_billing true prints cost after every reply");
  }
  // Printed last, since the sections above add their own footnotes while they are built.
  if (!report.footnotes.empty()) report.add_line("");
  for (const std::string& note : report.footnotes) report.add_line(tui::markup("[muted]· {}[/]", note));
  console().print();
  console().print(
      tui::InlineSection(report.body, tui::markup("AI usage  [not bold muted]/usage · {}d[/]", query.days)));
}

void show_checkout(const Strings& words) {
  // If both words are given, calls wins.
  const bool calls = has_item(words, "calls");
  if (!calls && !has_item(words, "storage")) throw SlashCommandUsageError("Usage: /usage buy <calls|storage>");
  console().print("[bold]Qorvane Market[/]");
  console().print_format("{}/market/checkout/?kind={}", gateway::QORVANE_BASE,
                         calls ? "extra_calls_cli" : "extra_storage_ombrel");
  console().print(
      "[dim]Buy with your Qorvane balance. Valid for 30 days; no membership required. Review the current "
      "price and optional renewal in the checkout.[/]");
}

void cmd_usage(Invocation& call) {
  Strings words;
  std::ranges::transform(call.args, std::back_inserter(words), to_lower);
  // Looked for before parse_query, which would reject the word. It counts in any position, and
  // case does not matter because the words are lowercased.
  if (has_item(words, "buy")) return show_checkout(words);
  unless_cancelled("Usage request cancelled.", [&] { show_report(parse_query(words), call.repl.sign_in); });
}

}  // namespace

void register_usage_command() {
  const Provider packs = static_candidates({{"calls", "Buy a call pack"}, {"storage", "Buy a storage pack"}});
  register_command("/usage", {cmd_usage, {{"buy", packs}}});
}

}  // namespace qorvane::commands
