#pragma once

#include <map>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "gateway/usage.hpp"
#include "tui/widgets.hpp"

namespace qorvane::commands {

/// What the gateway answered. A member is null when its request gave nothing.
struct AccountUsage {
  Json usage;
  Json balance;
  Json subscription;
  std::string failure;  ///< why there is no `usage`

  /// The price tier of each model, by its id in lower case.
  std::map<std::string, std::string> tiers() const;
};

/// The body of `/usage`, built section by section.
struct UsageReport {
  tui::Group body;
  Strings footnotes;

  void add_line(std::string_view markup) { body.add(tui::Text::from_markup(markup)); }
};

/// The ledger of this machine.
void add_local_usage(UsageReport& report, const gateway::usage::Summary& summary,
                     const std::map<std::string, std::string>& tiers);
/// The account's spend and allowances over the last `days`.
void add_account_usage(UsageReport& report, const AccountUsage& account, int days);

}  // namespace qorvane::commands
