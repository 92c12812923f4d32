#pragma once

#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"

/// The gates that every risky action passes. A gate decides and writes to the audit log; asking the
/// user is the caller's business. None throws: whatever goes wrong inside one is a denial.
namespace qorvane::safety {

enum class PolicyAction { allow, needs_approval, deny };
std::string_view to_string(PolicyAction action);

struct PolicyDecision {
  PolicyAction action = PolicyAction::allow;
  std::string rule;    ///< the pattern that matched, a tier's tag such as "sudo", or empty
  std::string reason;  ///< for the user and the model; empty for a plain allow

  bool allowed() const { return action == PolicyAction::allow; }
  bool needs_approval() const { return action == PolicyAction::needs_approval; }
  bool denied() const { return action == PolicyAction::deny; }
};

/// Who asks, and from where.
struct PolicyContext {
  Path cwd;  ///< empty: the process's
  /// Where the command starts, when its caller names a directory. It is no allowed root.
  Path starts_in;
  std::string req_id;
  std::string agent_id;
  /// For commands from a remote channel: what audit mode only records asks as well.
  bool strict = false;
  /// For keys typed at a shell's prompt, where a control key or Tab can rewrite the line.
  bool typed = false;
  /// The shell that runs it, whose earlier lines set its variables; empty: the agent's own.
  std::string shell;
};

PolicyDecision evaluate(std::string_view command, const PolicyContext& context = {});
PolicyDecision evaluate_file_write(const Path& path, const PolicyContext& context = {});
PolicyDecision evaluate_file_delete(const Path& path, const PolicyContext& context = {});
/// Asks for credential material, as the command gate does, and allows any other read unrecorded.
PolicyDecision evaluate_file_read(const Path& path, const PolicyContext& context = {});
/// A browser action such as "navigate" or "click": denied by the URL and script patterns, and asking
/// for the actions that the policy lists while it enforces; a script asks in audit mode too. `summary`
/// names what the action does to the page ("Click element: #go"); a navigation and a script get theirs
/// from the address and the script.
PolicyDecision evaluate_browser_action(std::string_view action, std::string_view url = {}, std::string_view script = {},
                                       const PolicyContext& context = {}, std::string_view summary = {});

}  // namespace qorvane::safety
