// The gates of file writes and deletes, browser actions and terminals.

#include "base/utf8.hpp"
#include "safety/classifiers.hpp"
#include "safety/gate.hpp"
#include "safety/runtime_state.hpp"

namespace qorvane::safety {
namespace {

// A protect rule's denial comes before any request for approval, so a write that matches
// denyFileWrite can't be approved past it. A disabled gate skips this block but still reaches the
// root check below.
PolicyDecision judge_write(const Gate& gate, const Path& target) {
  if (!gate.disabled()) {
    if (auto denial = gate.deny_by(gate.config().protected_files, target.native(), "Matched denyFileWrite rule"))
      return *denial;
    // Asks whether or not the gate enforces, even inside an allowed root, because it returns
    // before the roots are looked at.
    if (is_runtime_state_path(target)) {
      return gate.ask(
          is_policy_config_path(target)
              ? "writing the policy file itself always requires approval — it configures this gate and can disable it"
              : "writing runtime state under ~/.qorvane always requires approval (live events, sessions, memories, "
                "registry)");
    }
    if (const auto stake = guarded_store_stake(target)) {
      return gate.ask(fmt::format("writing a store that {} always requires approval", *stake));
    }
  }
  Strings roots = gate.config().values["allowedRoots"].strings();
  // The working directory joins the list, so a write below it counts as inside even when
  // allowedRoots is empty.
  roots.insert(roots.begin(), gate.cwd());
  if (!is_within_any(target, roots)) {
    PolicyDecision finding = gate.ask(fmt::format("'{}' is outside allowedRoots", target.string()));
    // Only an enforcing gate returns this finding. Otherwise control falls through to the last
    // line, which allows the write.
    if (gate.enforcing()) return finding;
  }
  // In enforce mode a write inside the roots asks as well, so the root check changes the reason
  // given, not whether approval is needed.
  return gate.enforcing() ? gate.ask("enforce mode requires approval for all file writes") : gate.allow();
}

}  // namespace

PolicyDecision evaluate_file_write(const Path& path, const PolicyContext& context) {
  const Path target = real_path(path);
  return Gate::decide("write " + target.string(), context, [&](const Gate& gate) { return judge_write(gate, target); });
}

// Shares the protected_files patterns with writes but has no root check: while the gate is enabled
// the result is a denial or a request, never an allowance.
PolicyDecision evaluate_file_delete(const Path& path, const PolicyContext& context) {
  const std::string target = real_path(path);
  return Gate::decide("delete " + target, context, [&](const Gate& gate) {
    if (gate.disabled()) return PolicyDecision{};
    if (auto denial = gate.deny_by(gate.config().protected_files, target, "Matched protected delete target"))
      return *denial;
    return gate.ask("deletion always requires approval (audit and enforce modes alike)");
  });
}

PolicyDecision evaluate_file_read(const Path& path, const PolicyContext& context) {
  const Path target = absolute_path(path, context.cwd);
  const Path real = real_path(target);
  // The path is tested both as named and as resolved, so a link with a plain name that leads to a
  // key counts, and so does a key's name that leads elsewhere. Other reads return here without
  // entering Gate::decide.
  if (!is_credential_path(target) && !is_credential_path(real)) return {};
  return Gate::decide("read " + real.string(), context, [&](const Gate& gate) {
    if (gate.disabled()) return PolicyDecision{};
    return gate.ask(
        "reads credential material (keys, cookies, tokens or a credential store) — always asks, in audit and enforce "
        "modes alike",
        "credential-access");
  });
}

PolicyDecision evaluate_browser_action(std::string_view action, std::string_view url, std::string_view script,
                                       const PolicyContext& context, std::string_view summary) {
  return Gate::decide(fmt::format("browser.{} {}", action, url), context, [&](const Gate& gate) {
    if (gate.disabled()) return PolicyDecision{};
    // The URL patterns apply to these two actions only, and the script patterns below to evaluate
    // only. Both run before the approval list, so a denial wins over a request.
    if (!url.empty() && (action == "navigate" || action == "open")) {
      if (auto denial = gate.deny_by(gate.config().denied_urls, url, "URL matched deny pattern")) return *denial;
    }
    if (!script.empty() && action == "evaluate") {
      if (auto denial = gate.deny_by(gate.config().denied_scripts, script, "JS matched deny pattern")) return *denial;
    }
    const auto& asking = gate.config().asking_browser_actions;
    // A page's script can do whatever the page can, so no pattern can tell a harmless one; each asks.
    const bool always_asks = action == "evaluate";
    if (!always_asks && std::ranges::find(asking, std::string(action)) == asking.end()) return gate.allow();
    std::string what(summary);
    // The script's first 200 characters replace the caller's summary, so whoever approves sees the
    // code itself. For navigate the URL only fills in for an empty summary.
    if (action == "evaluate") what = "Evaluate JS: " + first_chars(script, 200);
    if (action == "navigate" && what.empty()) what = fmt::format("Navigate to {}", url);
    if (what.empty()) what = fmt::format("browser.{}", action);
    const std::string reason = fmt::format("browser.{} needs approval ({})", action, what);
    // Outside enforce mode a listed action is recorded as needing approval and then let through.
    // An evaluate skips this branch and asks in both modes.
    if (!always_asks && !gate.enforcing()) {
      gate.record(PolicyAction::needs_approval, reason);
      return gate.allow();
    }
    return gate.ask(reason);
  });
}

}  // namespace qorvane::safety
