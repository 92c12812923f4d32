#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/regex.hpp"

/// The account's `policy.json`: created on first use, read again whenever it changes, and passed
/// through the organisation's contributors. A file that cannot be trusted or understood gives the
/// defaults in enforce mode.
namespace qorvane::safety {

/// Weakest first.
enum class PolicyMode { disabled, audit, enforce };

/// One state of the policy, with its rules as patterns.
struct PolicyConfig {
  /// Everything, as merged: `mode`, the rule lists, `directModel` and whatever a contributor added.
  Json values;
  PolicyMode mode = PolicyMode::audit;
  std::vector<Regex> deny;
  std::vector<Regex> needs_approval;
  /// For each of the two lists above, patterns that together match wherever one of its rules does, so that a text
  /// they all miss needs none of the rules tried. None when a rule cannot be joined to the others as it stands.
  std::optional<std::vector<Regex>> deny_screen;
  std::optional<std::vector<Regex>> approval_screen;
  /// The file can add to the lists below, never take a default away.
  std::vector<Regex> protected_files;
  std::vector<Regex> denied_urls;
  std::vector<Regex> denied_scripts;
  Strings asking_browser_actions;
};

/// Costs one look at the file's stamp while nothing has changed. Needs a selected account.
std::shared_ptr<const PolicyConfig> get_config();
std::shared_ptr<const PolicyConfig> reload_config();
/// Writes the mode to the file, unless the organisation demands a stricter one.
Outcome set_mode(std::string_view mode);

struct PolicyContributor {
  /// Changes the configuration in place. When it throws, its changes are dropped.
  std::function<void(Json&)> apply;
  /// Optional: a number that changes whenever its rules do.
  std::function<int64_t()> version;
};
/// Adds or replaces the contributor of that name. They apply in the order of their names.
void register_policy_contributor(const std::string& source, PolicyContributor contributor);
bool unregister_policy_contributor(const std::string& source);
Strings policy_contributors();

}  // namespace qorvane::safety
