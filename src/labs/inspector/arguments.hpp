#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// The words after `/prop`. Every refusal is a ValueError whose message is shown as it stands.
namespace qorvane::labs::inspector {

struct ContextTarget {
  bool system_only = false;
  int64_t newest_index = 1;
};

struct BudgetTarget {
  int64_t newest_index = 1;
  /// None: open the browser. Empty: the default page. Else the path as given.
  std::optional<std::string> output;
};

/// `[sys] [N]`.
ContextTarget parse_target(std::string_view arguments);
/// None when the words are no budget request, which begins with "budget".
std::optional<BudgetTarget> parse_budget_target(std::string_view arguments);

}  // namespace qorvane::labs::inspector
