#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "safety/policy.hpp"
#include "safety/policy_config.hpp"

/// What the gates of policy.hpp share.
namespace qorvane::safety {

/// One decision in the making: the policy in force, the caller, and the audit records about it.
class Gate {
 public:
  /// Runs `judge` on the action called `label` in the log. Whatever it throws is a denial.
  static PolicyDecision decide(std::string_view label, const PolicyContext& context,
                               const std::function<PolicyDecision(const Gate&)>& judge);

  const PolicyConfig& config() const { return *config_; }
  const PolicyContext& context() const { return context_; }
  const Path& cwd() const { return cwd_; }
  bool disabled() const { return config_->mode == PolicyMode::disabled; }
  bool enforcing() const { return config_->mode == PolicyMode::enforce; }

  /// Appends to the audit log. A record that is lost changes no decision.
  void record(PolicyAction action, std::string_view reason) const;
  /// These record a verdict and return it.
  PolicyDecision allow() const;
  PolicyDecision ask(std::string reason, std::string rule = {}) const;
  PolicyDecision deny(std::string reason, std::string rule = {}) const;
  /// A denial with the reason `<what>: <pattern>` for the first of `rules` found in `text`.
  std::optional<PolicyDecision> deny_by(const std::vector<Regex>& rules, std::string_view text,
                                        std::string_view what) const;

 private:
  Gate(std::string_view label, const PolicyContext& context);

  std::string_view label_;
  const PolicyContext& context_;
  Path cwd_;
  std::shared_ptr<const PolicyConfig> config_;
};

/// A rule that does not compile matches nothing; one that gives up on the text matches it.
bool rule_matches(const Regex& rule, std::string_view text);
/// Whether a resolved path lies in one of the roots.
bool is_within_any(const Path& resolved, const Strings& roots);

}  // namespace qorvane::safety
