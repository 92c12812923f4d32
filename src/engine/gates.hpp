#pragma once

#include <optional>
#include <string>

#include "engine/failure_ledger.hpp"
#include "engine/turn.hpp"
#include "runtime/tool.hpp"
#include "safety/policy.hpp"

/// What a tool call must pass before it runs. A refusal is the call's ordinary result, so that the
/// model reads why and can choose a way that is allowed.
namespace qorvane::engine {

struct Refusal {
  std::string text;
  int repeat_count = 0;  ///< above 0: blocked for having failed that often
};

/// The deterministic gates. They print and change nothing, so they may be asked ahead of a call's turn.
std::optional<Refusal> authorize_tool_call(const Turn& turn, const Step& step, const FailureLedger& ledger,
                                           const PreparedCall& call);

/// Records the refusal as a capability gap, for the parent's report. Returns its text, to which a
/// sub-agent's first refusal of each kind adds how to ask for help.
std::string register_refusal(Turn& turn, const PreparedCall& call, const Refusal& refusal);

struct PolicyCheck {
  bool allowed = true;
  std::string reason;
  bool needs_approval = false;
  bool user_denied = false;  ///< somebody was asked and said no
};

/// The command policy, with the user's approval where it asks for one; without a way to ask, it refuses.
/// `announce` prints the verdict on the host's console.
PolicyCheck check_policy(const std::string& command, const safety::PolicyContext& context,
                         const runtime::LoopDeps& deps, bool announce);

/// For a call that types into a shell: the policy, the command hooks and the user's interceptors.
/// Returns the result that stands in for the call; no value when it is to run.
std::optional<runtime::ToolResult> screen_command(Turn& turn, Step& step, const PreparedCall& call);

runtime::ToolResult refused_result(const PreparedCall& call, std::string error);

}  // namespace qorvane::engine
