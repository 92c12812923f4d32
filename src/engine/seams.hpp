#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/step.hpp"
#include "runtime/tool.hpp"

/// Where the areas above the engine take part in a turn.
namespace qorvane::engine {

class Turn;

/// Watches one turn, on the turn's own thread. What it throws is ignored.
class TurnObserver {
 public:
  virtual ~TurnObserver() = default;

  /// A line "/evolve ..." or "/prompt ..." typed during the turn. True when it was acted on.
  virtual bool take_lab_command(Turn& /*turn*/, const std::string& /*line*/) { return false; }
  /// At each step, before the system prompt is assembled.
  virtual void before_prompt(Turn& /*turn*/, const Step& /*step*/, PromptParts& /*parts*/) {}
  /// The request is ready to go. A message returned here joins both the thread and the request as the user's.
  virtual Strings before_request(Turn& /*turn*/, const Step& /*step*/) { return {}; }
  /// After each call that passed the gates.
  virtual void after_call(Turn& /*turn*/, const PreparedCall& /*call*/, const runtime::ToolResult& /*result*/,
                          const CallRow& /*row*/) {}
  /// The turn has closed. Not called when it ends by an exception.
  virtual void after_turn(Turn& /*turn*/, const TurnResult& /*result*/) {}
};

/// Called once a turn is admitted. It may return null to stay out of that turn.
using ObserverFactory = std::function<std::unique_ptr<TurnObserver>(Turn& turn)>;

/// Offered an allowed `shell.exec`. A text answers the call in place of the shell.
using CommandInterceptor = std::function<std::optional<std::string>(const std::string& command, Turn&, Step&)>;

struct RolePrompt {
  std::string text;
  int confidence_threshold = 0;  ///< above 0: findings below it are not to be reported
};

/// Any of them may be left empty.
struct Seams {
  std::vector<ObserverFactory> observers;

  // Sub-agents. `role` is the state's `_role_name`, never empty.
  std::function<RolePrompt(const std::string& role)> role_prompt;
  std::function<bool(const std::string& tool, const std::string& role)> role_allows_tool;
  /// Told the tokens of each reply, with the branches of the agent and of its ancestors.
  std::function<void(const std::set<std::string>& branch_ids, int64_t tokens)> record_branch_usage;
  /// Starts a child in that role for the turn's agent. Returns its id; empty when none was started.
  std::function<std::string(Turn& turn, const std::string& role, const std::string& task)> spawn_helper;
  /// Hands a plan that was prepared for this turn to other agents. Returns each one's id and message.
  std::function<std::vector<std::pair<std::string, std::string>>(Turn& turn)> route_pending_plan;

  // User code.
  /// Runs the hooks of a kind, such as "pre_tool". False when one of them refuses.
  std::function<bool(std::string_view kind, const Json& context)> trigger_hooks;
  /// Raises an extension event, such as "turn.start".
  std::function<void(std::string_view event, const Json& fields)> emit_event;
  /// Asked in this order. What they throw is shown, and the command then runs as usual.
  CommandInterceptor project_loop_hook;
  CommandInterceptor extension_intercept;

  /// Saves the working tree for `/undo` and returns the checkpoint's id; empty when there is nothing
  /// to save it in. It runs on a thread of its own.
  std::function<std::string(const Path& directory, const std::string& label)> create_checkpoint;
  /// Tells the checkpoint taken for a turn that the turn has ended, so that `/undo` can name what changed after.
  std::function<void(const Path& directory, const std::string& sha)> checkpoint_turn_ended;
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

/// True unless a hook refuses.
bool trigger_hooks(std::string_view kind, const Json& context);
/// Never throws.
void emit_event(std::string_view event, const Json& fields);

}  // namespace qorvane::engine
