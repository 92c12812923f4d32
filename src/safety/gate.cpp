/*
 * Lets a caller's judge decide on a command and logs the outcome. `decide` builds a gate and hands
 * it to the judge, which can answer through `allow`, `ask` or `deny`; these write the audit entry
 * before they return, so an exception while logging ends in a denial too.
 */
#include "safety/gate.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "foundation/paths.hpp"

namespace qorvane::safety {
namespace {

constexpr int64_t audit_log_limit = 10 * 1024 * 1024;
constexpr size_t audited_chars = 500;

std::string audit_time() {
  const double now = unix_time();
  return format_utc("%Y-%m-%dT%H:%M:%S", now) + second_fraction(now) + "+00:00";
}

}  // namespace

std::string_view to_string(PolicyAction action) {
  // Indexed by the enum's numeric value, so the order must match its declaration; `at` throws on a
  // value past the third.
  constexpr std::array<std::string_view, 3> names{"allow", "needs_approval", "deny"};
  return names.at(static_cast<size_t>(action));
}

Gate::Gate(std::string_view label, const PolicyContext& context)
    : label_(label),
      context_(context),
      cwd_(context.cwd.empty() ? current_dir() : context.cwd),
      config_(get_config()) {}

PolicyDecision Gate::decide(std::string_view label, const PolicyContext& context,
                            const std::function<PolicyDecision(const Gate&)>& judge) {
  // The gate is built inside the `try`, so a failure to read the configuration or current
  // directory also denies.
  try {
    return judge(Gate(label, context));
  } catch (const std::exception& error) {
    return {.action = PolicyAction::deny, .reason = "Policy check failed: " + describe(error)};
  }
}

void Gate::record(PolicyAction action, std::string_view reason) const {
  const Json entry = Json::object({{"ts", audit_time()},
                                   {"action", to_string(action)},
                                   {"command", first_chars(label_, audited_chars)},
                                   {"reason", reason},
                                   {"cwd", cwd_.native()},
                                   {"reqId", context_.req_id},
                                   {"agentId", or_default(context_.agent_id, "unknown")}});
  foundation::append_json_line(foundation::account_path(foundation::AccountPath::audit_file), entry,
                               {.rotate_above = audit_log_limit});
}

PolicyDecision Gate::allow() const {
  record(PolicyAction::allow, "default allow");
  return {};
}

PolicyDecision Gate::ask(std::string reason, std::string rule) const {
  // Recorded before the move below, which would leave `reason` empty or unspecified.
  record(PolicyAction::needs_approval, reason);
  return {PolicyAction::needs_approval, std::move(rule), std::move(reason)};
}

PolicyDecision Gate::deny(std::string reason, std::string rule) const {
  record(PolicyAction::deny, reason);
  return {PolicyAction::deny, std::move(rule), std::move(reason)};
}

// The first match in list order wins, and its pattern doubles as the rule's name. Without a match
// nothing is logged and the caller goes on judging.
std::optional<PolicyDecision> Gate::deny_by(const std::vector<Regex>& rules, std::string_view text,
                                            std::string_view what) const {
  for (const Regex& rule : rules) {
    if (rule_matches(rule, text)) return deny(fmt::format("{}: {}", what, rule.pattern()), rule.pattern());
  }
  return std::nullopt;
}

bool rule_matches(const Regex& rule, std::string_view text) {
  try {
    return rule.test(text);
  } catch (const RegexError&) {
    // The search itself failed: a pattern that compiles counts as matching, so a text too hard to
    // search does not slip past its rule; one that does not compile matches nothing, or it would
    // hit every text.
    return Regex::compile(rule.pattern()).has_value();
  }
}

// Only the roots are resolved here, so the caller passes a path already resolved. No roots gives
// false.
bool is_within_any(const Path& resolved, const Strings& roots) {
  return std::ranges::any_of(roots, [&](const std::string& root) { return is_within(resolved, real_path(root)); });
}

}  // namespace qorvane::safety
