// The gates of file writes and deletes, browser actions and terminals.

#include "base/utf8.hpp"
#include "safety/gate.hpp"
#include "safety/runtime_state.hpp"

namespace qorvane::safety {
namespace {

PolicyDecision judge_write(const Gate& gate, const Path& target) {
  if (!gate.disabled()) {
    if (auto denial = gate.deny_by(gate.config().protected_files, target.native(), "Matched denyFileWrite rule"))
      return *denial;
    if (is_runtime_state_path(target)) {
      return gate.ask(
          is_policy_config_path(target)
              ? "writing the policy file itself always requires approval — it configures this gate and can disable it"
              : "writing runtime state under ~/.qorvane always requires approval (live events, sessions, memories, "
                "registry)");
    }
  }
  Strings roots = gate.config().values["allowedRoots"].strings();
  roots.insert(roots.begin(), gate.cwd());
  if (!is_within_any(target, roots)) {
    PolicyDecision finding = gate.ask(fmt::format("'{}' is outside allowedRoots", target.string()));
    if (gate.enforcing()) return finding;
  }
  return gate.enforcing() ? gate.ask("enforce mode requires approval for all file writes") : gate.allow();
}

std::string browser_summary(std::string_view action, const Json& params) {
  const std::string selector = params["selector"].text();
  if (action == "navigate") return "Navigate to " + params["url"].text();
  if (action == "click") return "Click element: " + selector;
  if (action == "type") return fmt::format("Type {} chars into {}", char_count(params["text"].text()), selector);
  if (action == "evaluate") return "Evaluate JS: " + first_chars(params["script"].text(), 200);
  if (action == "press_key") return "Press key: " + params["key"].text();
  if (action != "select") return fmt::format("browser.{}", action);
  return fmt::format("Select '{}' in {}", or_default(params["value"].text(), params["label"].text()), selector);
}

PolicyDecision judge_browser_action(const Gate& gate, std::string_view action, const Json& params) {
  if (gate.disabled()) return {};
  const PolicyConfig& config = gate.config();
  if (is_one_of(action, {"navigate", "open"}) && params["url"].truthy()) {
    if (auto denial = gate.deny_by(config.denied_urls, params["url"].text(), "URL matched deny pattern"))
      return *denial;
  }
  if (action == "evaluate" && params["script"].truthy()) {
    if (auto denial = gate.deny_by(config.denied_scripts, params["script"].text(), "JS matched deny pattern"))
      return *denial;
  }
  if (has_item(config.asking_browser_actions, action)) {
    PolicyDecision finding =
        gate.ask(fmt::format("browser.{} needs approval ({})", action, browser_summary(action, params)));
    if (gate.enforcing() || action == "evaluate") return finding;
  }
  return gate.allow();
}

}  // namespace

PolicyDecision evaluate_file_write(const Path& path, const PolicyContext& context) {
  const Path target = real_path(path);
  return Gate::decide("write " + target.string(), context, [&](const Gate& gate) { return judge_write(gate, target); });
}

PolicyDecision evaluate_file_delete(const Path& path, const PolicyContext& context) {
  const std::string target = real_path(path);
  return Gate::decide("delete " + target, context, [&](const Gate& gate) {
    if (gate.disabled()) return PolicyDecision{};
    if (auto denial = gate.deny_by(gate.config().protected_files, target, "Matched protected delete target"))
      return *denial;
    return gate.ask("deletion always requires approval (audit and enforce modes alike)");
  });
}

PolicyDecision evaluate_browser_action(std::string_view action, const Json& params, const PolicyContext& context) {
  return Gate::decide(fmt::format("browser.{}", action), {.req_id = context.req_id, .agent_id = context.agent_id},
                      [&](const Gate& gate) { return judge_browser_action(gate, action, params); });
}

PolicyDecision evaluate_terminal_open(const PolicyContext& context) {
  return Gate::decide("terminal.open", context, [](const Gate& gate) {
    gate.record(PolicyAction::allow,
                fmt::format("direct terminal connection ({} mode)", gate.config().values["mode"].text()));
    return PolicyDecision{};
  });
}

}  // namespace qorvane::safety
